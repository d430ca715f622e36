# Linux on IBM Z (s390x, big-endian) with Debian's g++-s390x-linux-gnu, tests
# under qemu-s390x-static.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(DIGITSUM_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
