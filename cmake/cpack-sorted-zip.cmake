# Run by cpack once it has made the packages. cpack adds a .zip's members in
# the order the file system lists them, which differs from one file system
# to another, with the user and group numbers of the one who packs them,
# and with DOS times, which are the packer's local times. Here each .zip is
# made again by bsdtar (libarchive-tools): its members sorted by name, owned
# by root, and packed in UTC, so that the DOS times give the same
# SOURCE_DATE_EPOCH (cmake/cpack-project.cmake) as the extended times beside
# them, in any time zone.
find_program(DIGITSUM_BSDTAR NAMES bsdtar REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  set(unpacked ${package}.members)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked})
  # -p: the members' own modes, which the umask would cut down.
  execute_process(COMMAND ${DIGITSUM_BSDTAR} -x -p --no-same-owner -f ${package}
                  WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE ${unpacked} ${unpacked}/*)
  list(SORT members)
  file(REMOVE ${package})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0
                          ${DIGITSUM_BSDTAR} -c -f ${package} --format=zip --uid 0 --gid 0
                          --uname root --gname root -- ${members}
                  WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${unpacked})
endforeach()
