# Run by cpack once it has made the packages. cpack adds a .tar.gz's members
# in the order the file system lists them, with the owner of the one who
# packs them, and without a top folder where the package is made of
# components. Here each .tar.gz is made again by GNU tar: its members in one
# folder named as the package, sorted by name, owned by root, rw-r--r--
# (rwxr-xr-x for folders and the program) and stamped SOURCE_DATE_EPOCH
# (cmake/cpack-project.cmake), and compressed by gzip -9n, which keeps no
# name or time stamp.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "([^/]+)\\.tar\\.gz$")
    continue()
  endif()
  set(top ${CMAKE_MATCH_1})
  set(unpacked ${package}.members)
  file(REMOVE_RECURSE ${unpacked})
  file(MAKE_DIRECTORY ${unpacked}/${top})
  execute_process(COMMAND tar -xzf ${package} WORKING_DIRECTORY ${unpacked}/${top}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB members RELATIVE ${unpacked}/${top} ${unpacked}/${top}/*)
  if(members STREQUAL top)
    file(RENAME ${unpacked}/${top} ${unpacked}/in-place)
    file(RENAME ${unpacked}/in-place/${top} ${unpacked}/${top})
    file(REMOVE_RECURSE ${unpacked}/in-place)
  endif()
  file(REMOVE ${package})
  execute_process(
    COMMAND tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
            --mode=u=rwX,go=rX --mtime=@$ENV{SOURCE_DATE_EPOCH} -- ${top}
    COMMAND gzip -9n
    WORKING_DIRECTORY ${unpacked} OUTPUT_FILE ${package} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${unpacked})
endforeach()
