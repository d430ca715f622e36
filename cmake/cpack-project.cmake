# Read by cpack before each generator makes its package: the time stamps,
# and the components that the package takes (cmake/linux-files.cmake).
include(${CPACK_DIGITSUM_SOURCE_DIR}/cmake/source-date-epoch.cmake)
digitsum_set_source_date_epoch(${CPACK_DIGITSUM_SOURCE_DIR})
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program documents debian)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  if(NOT CPACK_RPM_PACKAGE_ARCHITECTURE)
    # rpm would name the package for the machine that packs it.
    message(FATAL_ERROR "There is no rpm for this processor: no rpm distribution is built for it "
                        "(cmake/packaging.cmake)")
  endif()
  set(CPACK_COMPONENTS_ALL program rpm)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL program archive)
endif()
