# SOURCE_DATE_EPOCH, where the caller gives none, becomes the time of the
# commit of the sources, so that the same commit gives the same bytes at any
# time: cpack stamps every member of a package with it, and strip stamps a
# stripped exe. Sources outside git take the time of their top
# CMakeLists.txt, which an archive of the sources keeps.
function(digitsum_set_source_date_epoch source_dir)
  file(REAL_PATH "${source_dir}" source_dir)
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    # The commit's time only where the sources are the top of a git tree, not
    # an unpacked archive inside some other one.
    execute_process(COMMAND git rev-parse --show-toplevel
                    WORKING_DIRECTORY ${source_dir}
                    OUTPUT_VARIABLE git_top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(commit_time "")
    if(git_top)
      file(REAL_PATH "${git_top}" git_top)
    endif()
    if(git_top STREQUAL source_dir)
      execute_process(COMMAND git log -1 --format=%ct
                      WORKING_DIRECTORY ${source_dir}
                      OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT commit_time MATCHES "^[0-9]+$")
      file(TIMESTAMP ${source_dir}/CMakeLists.txt commit_time "%s" UTC)
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  endif()
endfunction()
