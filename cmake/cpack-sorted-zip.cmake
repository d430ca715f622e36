# Run by cpack once it has made the packages. cpack adds a .zip's members in
# the order the file system lists them, which differs from one file system
# to another, with the user and group numbers of the one who packs them,
# their modes as the umask left them, the time of their last change of
# status, and DOS times, which are the packer's local times. Here each .zip
# is made again by bsdtar (libarchive-tools) from a list in mtree(5) form,
# which names each member's owner, mode and time and nothing else: sorted
# by name, owned by root, rw-r--r-- (rwxr-xr-x for an .exe), stamped
# SOURCE_DATE_EPOCH (cmake/cpack-project.cmake), and packed in UTC, so that
# the DOS times say the same as the extended times beside them in any time
# zone.
find_program(DIGITSUM_BSDTAR NAMES bsdtar REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  set(unpacked ${package}.members)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked})
  execute_process(COMMAND ${DIGITSUM_BSDTAR} -x -f ${package} WORKING_DIRECTORY ${unpacked}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE ${unpacked} ${unpacked}/*)
  list(SORT members)
  set(manifest "#mtree\n")
  foreach(member IN LISTS members)
    if(NOT member MATCHES "^[A-Za-z0-9._/-]+$")
      # mtree(5) would need the name escaped.
      message(FATAL_ERROR "${package}: a member's name of other characters: ${member}")
    endif()
    # A Windows package: its programs are those that Windows runs, by name.
    set(mode 0644)
    if(member MATCHES "\\.exe$")
      set(mode 0755)
    endif()
    string(APPEND manifest "${member} type=file uid=0 gid=0 mode=${mode} "
                           "time=$ENV{SOURCE_DATE_EPOCH}.0 contents=${unpacked}/${member}\n")
  endforeach()
  file(WRITE ${unpacked}.mtree "${manifest}")
  file(REMOVE ${package})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0
                          ${DIGITSUM_BSDTAR} -c -f ${package} --format=zip @${unpacked}.mtree
                  WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${unpacked} ${unpacked}.mtree)
endforeach()
