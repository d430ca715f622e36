# Cross-compiling the Windows program with Debian's mingw-w64; included by
# the toolchain file of each processor, which sets CMAKE_SYSTEM_PROCESSOR and
# DIGITSUM_MINGW_PREFIX (the tools' name prefix) first.
set(CMAKE_SYSTEM_NAME Windows)

find_program(CMAKE_CXX_COMPILER NAMES ${DIGITSUM_MINGW_PREFIX}-g++-posix ${DIGITSUM_MINGW_PREFIX}-g++
             REQUIRED)
# GoogleTest's own build also asks for a C compiler.
find_program(CMAKE_C_COMPILER NAMES ${DIGITSUM_MINGW_PREFIX}-gcc-posix ${DIGITSUM_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${DIGITSUM_MINGW_PREFIX}-windres REQUIRED)
find_program(DIGITSUM_ADDR2LINE NAMES ${DIGITSUM_MINGW_PREFIX}-addr2line)

set(CMAKE_FIND_ROOT_PATH /usr/${DIGITSUM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable, the tests too, runs on a bare Windows without the
# compiler's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
