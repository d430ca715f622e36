# The resources of the Windows program: a version resource with the
# project's name, description and version, and an application manifest.
# Resources are data: they add no import.
enable_language(RC)

function(digitsum_windows_resources target)
  set(DIGITSUM_MANIFEST ${PROJECT_BINARY_DIR}/digitsum.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/digitsum.manifest.in ${DIGITSUM_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/digitsum.rc.in ${PROJECT_BINARY_DIR}/digitsum.rc
                 @ONLY)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/digitsum.rc)
  # The resource compiler reads the manifest; a change to it rebuilds them.
  set_source_files_properties(${PROJECT_BINARY_DIR}/digitsum.rc PROPERTIES OBJECT_DEPENDS
                              ${DIGITSUM_MANIFEST})
endfunction()
