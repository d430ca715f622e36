# Installing the program, and packages of it: a .deb of the Linux program, a
# .zip of each Windows one. Each carries the licence, and the same commit
# gives the same package bytes wherever and whenever it is built.
include(GNUInstallDirs)

# No mailbox stands behind the project: the reserved top-level domain
# .invalid says so, where Debian's tools want an address with a host.
set(DIGITSUM_MAINTAINER "digitsum developers <digitsum@digitsum.invalid>")

# Before anything is installed: the time stamp that strip writes into a
# stripped exe (cmake/source-date-epoch.cmake).
install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/source-date-epoch.cmake\")
digitsum_set_source_date_epoch(\"${PROJECT_SOURCE_DIR}\")" COMPONENT program)

if(WIN32)
  install(TARGETS digitsum RUNTIME DESTINATION . COMPONENT program)
  install(FILES doc/readme-windows.txt DESTINATION . RENAME readme.txt COMPONENT program)
  install(FILES LICENSE DESTINATION . RENAME license.txt COMPONENT program)
else()
  include(cmake/debian-files.cmake)
endif()

set(CPACK_PACKAGE_NAME digitsum)
set(CPACK_PACKAGE_VENDOR "digitsum developers")
set(CPACK_PACKAGE_CONTACT "${DIGITSUM_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
# Every time stamp in a package is SOURCE_DATE_EPOCH, the commit's time
# where it is unset (cmake/cpack-project.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-project.cmake)
set(CPACK_DIGITSUM_SOURCE_DIR ${PROJECT_SOURCE_DIR})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The two Windows programs' packages have names of their own.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  # Its members in the order of their names, on any file system.
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-sorted-zip.cmake)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The program is linked statically and needs no other package.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  # One package of every component: the Debian files too, which a plain
  # install leaves out.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL program debian)
  # The summary above, then the long text.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${DIGITSUM_LONG_TEXT}")
  # Debian's name for the processor the program is built for, which a cross
  # build's host is not.
  set(debian_architectures x86_64=amd64 aarch64=arm64 riscv64=riscv64 i686=i386 ppc64le=ppc64el
                           s390x=s390x)
  foreach(pair IN LISTS debian_architectures)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 processor)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL processor)
      list(GET pair 1 CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    endif()
  endforeach()
  # Debian has two architectures for 32-bit ARM, told apart by how floating
  # point values are passed, which the compiler's target names: armhf for
  # ARMv7 with hard float (arm-linux-gnueabihf), armel for ARMv5TE with soft
  # float (arm-linux-gnueabi).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm(v[5-8].*)?$")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE compiler_target
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(compiler_target MATCHES "eabihf$")
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
    else()
      set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
    endif()
  endif()
endif()
include(CPack)
