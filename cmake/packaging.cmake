# Installing the program, and packages of it: a .deb of the Linux program, a
# .zip of each Windows one.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS digitsum RUNTIME DESTINATION .)
  install(FILES doc/readme-windows.txt DESTINATION . RENAME readme.txt)
else()
  install(TARGETS digitsum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/digitsum.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME digitsum)
set(CPACK_PACKAGE_VENDOR "digitsum developers")
set(CPACK_PACKAGE_CONTACT "digitsum developers <digitsum@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The two Windows programs' packages have names of their own.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The program is linked statically and needs no other package.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
endif()
include(CPack)
