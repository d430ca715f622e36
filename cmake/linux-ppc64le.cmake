# Linux on 64-bit little-endian POWER with Debian's g++-powerpc64le-linux-gnu,
# tests under qemu-ppc64le-static.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(DIGITSUM_CROSS_TRIPLE powerpc64le-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
