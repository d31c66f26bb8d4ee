# Release packages, made by CPack: a Debian package and a tarball on Linux,
# a zip for Windows. The same commit gives the same bytes in each: every
# time stamp is the sources' (SOURCE_DATE_EPOCH, cmake/build_flags.cmake),
# and every entry has a fixed owner and permissions.
set(CPACK_PACKAGE_NAME diskpeel)
set(CPACK_PACKAGE_VENDOR "the diskpeel authors")
set(CPACK_PACKAGE_CONTACT "diskpeel maintainers <maintainers@users.noreply.c-seed-3fc4fd6f.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cut the driver and data tracks out of a D88 floppy-disk image")
# Lines of at most 80 characters, as a Debian package's description wants.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "diskpeel reads disk 0 of a D88 floppy-disk image and writes fixed regions of\n"
  "it, found by sector ID, byte for byte to 13 files in the current directory:\n"
  "DRIVER.BIN and MDAT1 to MDAT12. The image is only read, never changed, and an\n"
  "earlier file under an output's name is replaced only by the complete new one.\n"
  "Images named in any script, piped images and images over 2 GiB are read alike.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Folders in the packages get the same permissions whatever the builder's
# umask.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/folder_modes.cmake)
# Read by CPack for each package it makes (cmake/packaging_per_generator.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/packaging_per_generator.cmake)
set(CPACK_DISKPEEL_SOURCE_DATE_EPOCH ${DISKPEEL_SOURCE_DATE_EPOCH})
# Run once a package is made: the tarball and the zip made again with fixed
# order, owner and times, the Debian package's member modes fixed.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/repack_archive.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME diskpeel-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB TGZ)
  # The tarball's name and top folder.
  set(CPACK_PACKAGE_FILE_NAME diskpeel-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The libraries the command really needs, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The build tree, for each package to take its own components from.
  set(CPACK_DISKPEEL_BINARY_DIR ${PROJECT_BINARY_DIR})
  # Then SHA256SUMS beside the packages.
  list(APPEND CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/checksums.cmake)

  # What Debian asks of every package besides: a changelog, and the licence
  # as the copyright file. The changelog's newest entry is this version's.
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/changelog.in newest LIMIT_COUNT 1)
  if(NOT newest MATCHES "^diskpeel \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "cmake/changelog.in has no entry for ${PROJECT_VERSION} first")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
  add_custom_command(OUTPUT changelog.gz
    COMMAND gzip -9 -n -k -f changelog
    DEPENDS ${PROJECT_BINARY_DIR}/changelog
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT debian)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright
          COMPONENT debian)
endif()

include(CPack)
