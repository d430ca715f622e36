# Linux on 32-bit x86 (Debian's i386, for i686 processors), with Debian's
# g++-i686-linux-gnu, tests under qemu-i386-static.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DIGITSUM_CROSS_TRIPLE i686-linux-gnu)
set(DIGITSUM_QEMU_PROCESSOR i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
