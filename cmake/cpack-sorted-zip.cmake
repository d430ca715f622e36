# Run by cpack once it has made the packages. cpack adds a .zip's members in
# the order the file system lists them, which differs from one file system
# to another; here each .zip is made again with its members sorted by name.
# The time stamps stay SOURCE_DATE_EPOCH (cmake/cpack-project.cmake).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.zip$")
    continue()
  endif()
  set(unpacked ${package}.members)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${package} WORKING_DIRECTORY ${unpacked}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE ${unpacked} ${unpacked}/*)
  list(SORT members)
  file(REMOVE ${package})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${package} --format=zip -- ${members}
                  WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${unpacked})
endforeach()
