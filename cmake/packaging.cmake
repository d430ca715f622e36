# Installing the program, and packages of it: from a Linux build a .deb, an
# .rpm and a .tar.gz for any other Linux, from a Windows build a .zip. Each
# carries the licence, and the same commit gives the same package bytes
# wherever and whenever it is built. Each family's own files lie in
# packaging/FAMILY/; scripts/release.sh gathers the packages of every build.
include(GNUInstallDirs)

# No mailbox stands behind the project: the reserved top-level domain
# .invalid says so, where Debian's and rpm's tools want an address with a
# host.
set(DIGITSUM_MAINTAINER "digitsum developers <digitsum@digitsum.invalid>")

# The .deb's Debian revision, as the .rpm and the Arch package carry a
# release of their own: a change to the packaging alone raises it, with an
# entry in packaging/debian/changelog, whose top version the configure step
# holds to VERSION-REVISION (cmake/linux-files.cmake).
set(DIGITSUM_DEBIAN_REVISION 1)

set(DIGITSUM_LONG_TEXT
  "digitsum asks for three whole numbers, a lower bound, an upper bound and a
target sum, and lists every number of the range whose four decimal parts
(thousands, hundreds, tens and ones) add up to the target, then how many
there were. All of its values are 16-bit. It is a static program that
carries no C library.")

# The folders that the install makes are rwxr-xr-x whatever the umask of the
# one who builds, as a package's folders are; CMake itself leaves them to the
# umask (cmake/install-folders.cmake), so every folder that a file is
# installed in is listed here.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  set(install_destinations .)
else()
  set(install_destinations ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
      ${CMAKE_INSTALL_DOCDIR} ${CMAKE_INSTALL_DATADIR}/lintian/overrides
      ${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME})
endif()
install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/install-folders.cmake\")
digitsum_note_new_folders(${install_destinations})" ALL_COMPONENTS)

# Before anything is installed: the time stamp that strip writes into a
# stripped exe (cmake/source-date-epoch.cmake).
install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/source-date-epoch.cmake\")
digitsum_set_source_date_epoch(\"${PROJECT_SOURCE_DIR}\")" COMPONENT program)

if(WIN32)
  install(TARGETS digitsum RUNTIME DESTINATION . COMPONENT program)
  # The text files end their lines with CR LF, as Windows' own do: Notepad
  # before Windows 10 1809 shows a file of LF ends as one line, and the
  # installer's entry under Installed apps opens the readme in it.
  foreach(pair IN ITEMS doc/readme-windows.txt=readme.txt LICENSE=license.txt)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 name)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${PROJECT_SOURCE_DIR}/${source} text)
    # A checkout that already has CR LF ends gets no second CR.
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    set(windows_text ${PROJECT_BINARY_DIR}/windows-text/${name})
    set(written "")
    if(EXISTS ${windows_text})
      file(READ ${windows_text} written)
    endif()
    if(NOT written STREQUAL text)
      file(WRITE ${windows_text} "${text}")
    endif()
    install(FILES ${windows_text} DESTINATION . COMPONENT program)
  endforeach()
else()
  include(cmake/linux-files.cmake)
endif()
install(CODE "digitsum_set_new_folder_permissions()" ALL_COMPONENTS)

set(CPACK_PACKAGE_NAME digitsum)
set(CPACK_PACKAGE_VENDOR "digitsum developers")
set(CPACK_PACKAGE_CONTACT "${DIGITSUM_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
# Every time stamp in a package is SOURCE_DATE_EPOCH, the commit's time
# where it is unset (cmake/cpack-project.cmake, which also picks each
# generator's components).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/cpack-project.cmake)
set(CPACK_DIGITSUM_SOURCE_DIR ${PROJECT_SOURCE_DIR})
# The staged files' own times and folders' modes, before a package takes
# them in.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-staged-times.cmake
                            ${PROJECT_SOURCE_DIR}/cmake/cpack-staged-modes.cmake)
set(CPACK_DIGITSUM_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
# The archives' members in the order of their names, on any file system;
# then beside each package the program's debug information, from the
# program as linked (cmake/cpack-debug-packages.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/cpack-sorted-zip.cmake
                             ${PROJECT_SOURCE_DIR}/cmake/cpack-sorted-tar.cmake
                             ${PROJECT_SOURCE_DIR}/cmake/cpack-debug-packages.cmake)
set(CPACK_DIGITSUM_PROGRAM ${PROJECT_BINARY_DIR}/digitsum${CMAKE_EXECUTABLE_SUFFIX})
set(CPACK_DIGITSUM_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_DIGITSUM_READELF ${CMAKE_READELF})
set(CPACK_DIGITSUM_OBJDUMP ${CMAKE_OBJDUMP})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The packages' names follow digitsum-VERSION-SYSTEM-PROCESSOR.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME windows-x86_64)
  else()
    set(CPACK_SYSTEM_NAME windows-i686)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  # The processor's name in each family: Debian's architecture, rpm's, and
  # the one in the archive's name; by the processor the program is built
  # for, which a cross build's host is not. Debian has two architectures for
  # 32-bit ARM, told apart by how floating point values are passed, which
  # the compiler's target names: armhf for ARMv7 with hard float
  # (arm-linux-gnueabihf), armel for ARMv5TE with soft float
  # (arm-linux-gnueabi). The archives take Debian's names for those two and
  # rpm's for the others. No rpm distribution is built for armel, so it has
  # no .rpm.
  set(linux_processors x86_64=amd64,x86_64,x86_64 aarch64=arm64,aarch64,aarch64
                       riscv64=riscv64,riscv64,riscv64 i686=i386,i686,i686
                       ppc64le=ppc64el,ppc64le,ppc64le s390x=s390x,s390x,s390x)
  set(processor_names "")
  foreach(pair IN LISTS linux_processors)
    if(pair MATCHES "^${CMAKE_SYSTEM_PROCESSOR}=(.*)$")
      string(REPLACE "," ";" processor_names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm(v[5-8].*)?$")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE compiler_target
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(compiler_target MATCHES "eabihf$")
      set(processor_names armhf armv7hl armhf)
    else()
      set(processor_names armel "" armel)
    endif()
  endif()
  if(NOT processor_names)
    message(FATAL_ERROR "No package names for the processor ${CMAKE_SYSTEM_PROCESSOR}: "
                        "cmake/packaging.cmake names each processor in each family")
  endif()
  list(GET processor_names 0 CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  list(GET processor_names 1 CPACK_RPM_PACKAGE_ARCHITECTURE)
  list(GET processor_names 2 archive_processor)
  # digitsum-VERSION-linux-PROCESSOR.tar.gz, whose top folder has the same name.
  set(CPACK_SYSTEM_NAME linux-${archive_processor})

  # The .rpm only where rpmbuild is at hand, so that cpack makes the others
  # without it; scripts/release.sh asks for every package.
  set(CPACK_GENERATOR DEB TGZ)
  find_program(DIGITSUM_RPMBUILD NAMES rpmbuild)
  if(CPACK_RPM_PACKAGE_ARCHITECTURE AND DIGITSUM_RPMBUILD)
    set(CPACK_GENERATOR DEB RPM TGZ)
  endif()
  # One package of each generator's components (cmake/cpack-project.cmake).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_RPM_COMPONENT_INSTALL ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

  set(CPACK_DEBIAN_PACKAGE_RELEASE ${DIGITSUM_DEBIAN_REVISION})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The program is linked statically and needs no other package.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  # The summary above, then the long text.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${DIGITSUM_LONG_TEXT}")

  include(cmake/rpm-files.cmake)
endif()
include(CPack)
