# Linux on 32-bit ARM, ARMv7 with hard float (Debian's armhf), with Debian's
# g++-arm-linux-gnueabihf, tests under qemu-arm-static. armv7l is what the
# kernel of such a machine calls its processor.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(DIGITSUM_CROSS_TRIPLE arm-linux-gnueabihf)
set(DIGITSUM_QEMU_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
