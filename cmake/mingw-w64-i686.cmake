# Cross-compiling the 32-bit Windows program with Debian's mingw-w64
# (package g++-mingw-w64-i686-posix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(DIGITSUM_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${DIGITSUM_MINGW_PREFIX}-g++-posix ${DIGITSUM_MINGW_PREFIX}-g++
             REQUIRED)
# GoogleTest's own build also asks for a C compiler.
find_program(CMAKE_C_COMPILER NAMES ${DIGITSUM_MINGW_PREFIX}-gcc-posix ${DIGITSUM_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${DIGITSUM_MINGW_PREFIX}-windres)
find_program(DIGITSUM_ADDR2LINE NAMES ${DIGITSUM_MINGW_PREFIX}-addr2line)

set(CMAKE_FIND_ROOT_PATH /usr/${DIGITSUM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every executable, the tests too, runs on a bare Windows without the
# compiler's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
