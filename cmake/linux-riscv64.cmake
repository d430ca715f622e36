# Linux on RISC-V 64 with Debian's g++-riscv64-linux-gnu, tests under
# qemu-riscv64-static.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(DIGITSUM_CROSS_TRIPLE riscv64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
