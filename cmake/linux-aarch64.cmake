# Linux on AArch64 with Debian's g++-aarch64-linux-gnu, tests under
# qemu-aarch64-static.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DIGITSUM_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
# qemu's default processor computes pointer authentication codes with the
# architected algorithm (QARMA), slow to emulate: the unit binary took ten
# times as long. pauth-impdef=on keeps every signing, authenticating
# and stripping instruction, each with its effect on the pointer, and hashes
# with a function of qemu's own, as the architecture lets an implementation
# do: code that forgets to strip a signature, or authenticates the wrong
# pointer, fails as it does with QARMA (tests/CMakeLists.txt puts QEMU_CPU
# in the tests' environment; doc/porting.md tells how that was shown).
set(DIGITSUM_QEMU_CPU max,pauth-impdef=on)
