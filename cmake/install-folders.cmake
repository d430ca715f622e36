# Read by the install step (cmake/packaging.cmake), for each component. CMake
# 3.25 makes an install's folders with mkdir, which the umask of the one who
# installs cuts down: under umask 077 every folder would be rwx------ in a
# plain install and in each package, whatever
# CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS says. So the folders that the
# install is about to make are noted before it, and given those permissions
# after it. Folders that were there already are left as they are: a prefix
# such as /usr/local keeps its own modes and owners.
cmake_policy(VERSION 3.25)

# The folder of a destination (relative to the prefix) under `root`, in the
# one form that both functions below compare.
function(digitsum_destination_folder root destination out_var)
  cmake_path(APPEND root "${destination}" OUTPUT_VARIABLE folder)
  cmake_path(NORMAL_PATH folder)
  string(REGEX REPLACE "(.)/$" "\\1" folder "${folder}")
  set(${out_var} "${folder}" PARENT_SCOPE)
endfunction()

# The install's folders under DESTDIR and the prefix, from each destination
# (relative to the prefix) up to the first folder that exists.
function(digitsum_note_new_folders)
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(new_folders "")
  foreach(destination IN LISTS ARGN)
    digitsum_destination_folder("${root}" "${destination}" folder)
    while(NOT IS_DIRECTORY "${folder}")
      list(APPEND new_folders "${folder}")
      cmake_path(GET folder PARENT_PATH parent)
      if(parent STREQUAL folder)
        break()
      endif()
      set(folder "${parent}")
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES new_folders)
  set(DIGITSUM_NEW_FOLDERS "${new_folders}" PARENT_SCOPE)
  set(DIGITSUM_INSTALL_DESTINATIONS "${ARGN}" PARENT_SCOPE)
endfunction()

# Gives the folders noted above their permissions. A file installed in a
# folder that no destination named would keep the umask's modes on its way
# there: the list in cmake/packaging.cmake must name it.
function(digitsum_set_new_folder_permissions)
  # The manifest names the files without DESTDIR.
  set(known "")
  foreach(destination IN LISTS DIGITSUM_INSTALL_DESTINATIONS)
    digitsum_destination_folder("${CMAKE_INSTALL_PREFIX}" "${destination}" folder)
    list(APPEND known "${folder}")
  endforeach()
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    cmake_path(NORMAL_PATH file)
    cmake_path(GET file PARENT_PATH folder)
    if(NOT folder IN_LIST known)
      message(FATAL_ERROR "${file} is installed in a folder that cmake/packaging.cmake does not "
                          "list among the install's destinations")
    endif()
  endforeach()
  # A component's install makes only some of the folders.
  set(made "")
  foreach(folder IN LISTS DIGITSUM_NEW_FOLDERS)
    if(IS_DIRECTORY "${folder}")
      list(APPEND made "${folder}")
    endif()
  endforeach()
  if(made)
    file(CHMOD ${made} DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endfunction()
