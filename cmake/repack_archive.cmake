# Run by CPack after it has made a tarball or a zip: makes it again from the
# same files, so that the same sources give the same bytes whoever builds
# them and wherever. CPack (before CMake 4.3) writes the builder's own user
# and group into every entry, and the entries in the order the folder lists
# them, which differs from one file system to the next. Here the entries
# come in name order, owned by 0:0 (the zip keeps no owner at all), readable
# by all and writable by the owner alone, and dated SOURCE_DATE_EPOCH.
# Needs GNU tar and gzip, or Info-ZIP's zip.
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  return()
endif()
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
list(GET CPACK_PACKAGE_FILES 0 archive)
# The archive's top folder is the staged tree itself.
get_filename_component(stage ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
file(REMOVE ${archive})

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${stage} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "making ${archive} again failed: ${ARGN}")
  endif()
endfunction()

if(CPACK_GENERATOR STREQUAL "TGZ")
  run(tar --create --file=${archive}.tar --format=gnu --sort=name
      --owner=0 --group=0 --numeric-owner --mtime=@${epoch} --mode=a+rX,u+w,go-w
      ${top})
  # No name and no time in the gzip header.
  run(gzip -9 --no-name ${archive}.tar)
  file(RENAME ${archive}.tar.gz ${archive})
else()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${stage} ${CPACK_TEMPORARY_DIRECTORY}/*)
  list(SORT files)
  run(touch --no-dereference --date=@${epoch} ${files})
  # -X keeps no owner and no extra times; a zip's times are local, so the
  # local time is UTC.
  run(${CMAKE_COMMAND} -E env TZ=UTC0 zip -X -D -9 -q ${archive} ${files})
endif()
