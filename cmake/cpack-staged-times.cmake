# Run by cpack once it has installed the files to pack, before a package is
# made of them. rpm takes each file's time stamp as it finds it, lowered to
# SOURCE_DATE_EPOCH where it is later (packaging/rpm/digitsum.rpmbuild.in); a
# source file's stamp is the time it was checked out or unpacked, which may
# be earlier. Here every staged file and folder gets SOURCE_DATE_EPOCH
# (cmake/cpack-project.cmake) itself, whichever the package.
file(GLOB_RECURSE staged LIST_DIRECTORIES true ${CPACK_TEMPORARY_DIRECTORY}/*)
if(staged)
  execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} -- ${staged} COMMAND_ERROR_IS_FATAL ANY)
endif()
