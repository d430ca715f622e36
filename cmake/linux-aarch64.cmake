# Linux on AArch64 with Debian's g++-aarch64-linux-gnu, tests under
# qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DIGITSUM_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
