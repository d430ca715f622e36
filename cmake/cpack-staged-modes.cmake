# Run by cpack once it has installed the files to pack, before a package is
# made of them. cpack makes the staging folders, its prefix (usr) among
# them, with the umask of the one who packs, and the packages take each
# folder's mode as they find it; every staged folder is the package's own,
# so each gets the install's folder permissions (cmake/packaging.cmake).
file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
set(folders "")
foreach(path IN LISTS staged)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    list(APPEND folders "${path}")
  endif()
endforeach()
if(folders)
  file(CHMOD ${folders} DIRECTORY_PERMISSIONS ${CPACK_DIGITSUM_DIRECTORY_PERMISSIONS})
endif()
