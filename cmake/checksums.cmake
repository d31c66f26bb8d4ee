# Run by CPack after it has made a package: writes SHA256SUMS beside the
# packages, in the form `sha256sum -c` checks, for every package of this
# version. The one just made is still where CPack staged it
# (CPACK_PACKAGE_FILES); the others are in place (the Windows zip is made
# earlier, by the build).
set(names
  ${CPACK_PACKAGE_NAME}_${CPACK_PACKAGE_VERSION}_amd64.deb
  ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-Linux-x86_64.tar.gz
  ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-win64.zip)
set(sums "")
foreach(name IN LISTS names)
  set(package ${CPACK_PACKAGE_DIRECTORY}/${name})
  foreach(staged IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(stagedName ${staged} NAME)
    if(stagedName STREQUAL name)
      set(package ${staged})
    endif()
  endforeach()
  if(EXISTS ${package})
    file(SHA256 ${package} sum)
    string(APPEND sums "${sum}  ${name}\n")
  endif()
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
