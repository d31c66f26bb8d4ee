# Read by CPack for each package it makes.

# Every time stamp in the package is the sources'.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_DISKPEEL_SOURCE_DATE_EPOCH}")

# Each Linux package takes the components meant for it: the tarball its
# static command, the Debian package the shared one with what only a Debian
# package needs (the changelog, the licence again as copyright).
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(own_component tarball)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(own_component debian)
endif()
if(DEFINED own_component)
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CPACK_DISKPEEL_BINARY_DIR};diskpeel;Unspecified;/"
    "${CPACK_DISKPEEL_BINARY_DIR};diskpeel;${own_component};/")
endif()
