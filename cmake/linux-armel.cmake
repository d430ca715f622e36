# Linux on 32-bit ARM, ARMv5TE with soft float (Debian's armel), with
# Debian's g++-arm-linux-gnueabi, tests under qemu-arm-static. The same
# program as armhf's but for the compiler's own defaults.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(DIGITSUM_CROSS_TRIPLE arm-linux-gnueabi)
set(DIGITSUM_QEMU_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
