# Read by cpack before it makes a package: its time stamps.
include(${CPACK_DIGITSUM_SOURCE_DIR}/cmake/source-date-epoch.cmake)
digitsum_set_source_date_epoch(${CPACK_DIGITSUM_SOURCE_DIR})
