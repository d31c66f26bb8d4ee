# Run by CPack after it has made a package, so that the same sources give
# the same bytes whoever builds them and wherever.
# - A tarball or a zip is made again from the same files. CPack (before
#   CMake 4.3) writes the builder's own user and group into every entry,
#   and the entries in the order the folder lists them, which differs from
#   one file system to the next. Here the entries come in name order, owned
#   by 0:0 (the zip keeps no owner at all), readable by all and writable by
#   the owner alone, and dated SOURCE_DATE_EPOCH. Needs GNU tar and gzip, or
#   Info-ZIP's zip.
# - A Debian package keeps its members, but their modes in its ar headers
#   are set to rw-r--r--, as dpkg-deb writes them: CPack takes them from its
#   temporary files, as the builder's umask made them.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
list(GET CPACK_PACKAGE_FILES 0 archive)

if(CPACK_GENERATOR STREQUAL "DEB")
  # "!<arch>\n", then each member: a 60-byte header (name 16, time 12, user
  # 6, group 6, mode 8, size 10, "`\n"), its bytes, and a pad to an even
  # offset.
  set(mode ${archive}.mode)
  file(WRITE ${mode} "100644  ")
  file(SIZE ${archive} archiveSize)
  set(offset 8)
  while(offset LESS archiveSize)
    math(EXPR modeAt "${offset} + 40")
    math(EXPR sizeAt "${offset} + 48")
    file(READ ${archive} memberSize OFFSET ${sizeAt} LIMIT 10)
    string(STRIP "${memberSize}" memberSize)
    execute_process(
      COMMAND dd of=${archive} bs=1 seek=${modeAt} count=8 conv=notrunc status=none
      INPUT_FILE ${mode}
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT memberSize MATCHES "^[0-9]+$")
      message(FATAL_ERROR "cannot set the member modes of ${archive}")
    endif()
    math(EXPR offset "${offset} + 60 + ${memberSize} + ${memberSize} % 2")
  endwhile()
  file(REMOVE ${mode})
  return()
endif()

if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  return()
endif()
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
