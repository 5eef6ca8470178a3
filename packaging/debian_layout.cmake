# Run by CPack on the staged files before it makes the Debian package: the few places where
# Debian's layout differs from what `cmake --install` lays out.
#  - Games' programs live in /usr/games. The program finds its data from its own directory
#    as ../share/prismdrop, which /usr/games shares with /usr/bin.
#  - Manual pages and changelogs are compressed with gzip -9n (no name, no time stamp).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${usr}/bin/prismdrop")
  message(FATAL_ERROR "no ${usr}/bin/prismdrop to move to games/")
endif()
file(MAKE_DIRECTORY "${usr}/games")
file(RENAME "${usr}/bin/prismdrop" "${usr}/games/prismdrop")
file(GLOB left "${usr}/bin/*")
if(NOT left)
  file(REMOVE_RECURSE "${usr}/bin")
endif()

file(GLOB_RECURSE manual_pages "${usr}/share/man/*")
foreach(file ${manual_pages} "${usr}/share/doc/prismdrop/changelog")
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${file}")
  endif()
endforeach()
