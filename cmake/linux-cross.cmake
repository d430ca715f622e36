# Cross-compiling the Linux program with Debian's cross toolchain for the
# processor that the including file names (DIGITSUM_CROSS_TRIPLE, and
# DIGITSUM_QEMU_PROCESSOR where qemu's name differs), and running
# its tests under qemu-user (package qemu-user-static), as wine runs the
# Windows build's. DIGITSUM_QEMU_CPU, where the including file sets it,
# names the processor that qemu emulates for the tests (QEMU_CPU).
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_CXX_COMPILER NAMES ${DIGITSUM_CROSS_TRIPLE}-g++ REQUIRED)
# GoogleTest's own build also asks for a C compiler.
find_program(CMAKE_C_COMPILER NAMES ${DIGITSUM_CROSS_TRIPLE}-gcc REQUIRED)
# The target's binutils, for the location and runtime checks.
find_program(DIGITSUM_ADDR2LINE NAMES ${DIGITSUM_CROSS_TRIPLE}-addr2line REQUIRED)
find_program(DIGITSUM_READELF NAMES ${DIGITSUM_CROSS_TRIPLE}-readelf REQUIRED)
find_program(DIGITSUM_NM NAMES ${DIGITSUM_CROSS_TRIPLE}-nm REQUIRED)
# qemu names some processors its own way (qemu-arm, qemu-i386).
if(NOT DEFINED DIGITSUM_QEMU_PROCESSOR)
  set(DIGITSUM_QEMU_PROCESSOR ${CMAKE_SYSTEM_PROCESSOR})
endif()
find_program(CMAKE_CROSSCOMPILING_EMULATOR NAMES qemu-${DIGITSUM_QEMU_PROCESSOR}-static REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${DIGITSUM_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
