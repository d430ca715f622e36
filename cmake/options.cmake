# Compiler settings shared by every target of the project.
add_library(digitsum_options INTERFACE)

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # The code relies on GNU extensions: inline assembly, frame addresses and
  # attributes of GCC and Clang.
  message(FATAL_ERROR "digitsum builds with GCC or Clang only, not ${CMAKE_CXX_COMPILER_ID}")
endif()
target_compile_options(digitsum_options INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wcast-qual
  -Wold-style-cast -Wformat=2 -Wundef -Wnon-virtual-dtor -Wimplicit-fallthrough
  -Wmissing-declarations
  $<$<BOOL:${DIGITSUM_WERROR}>:-Werror>)

# Line information in every build type, as distributions build before they
# split it off: the error report's locations are for addr2line. It does not
# change the code, and the package is stripped (CPACK_STRIP_FILES).
target_compile_options(digitsum_options INTERFACE $<$<NOT:$<CONFIG:Debug,RelWithDebInfo>>:-g>)

# The error stop's caller chain. The report names the failing statement by
# the return address of its I/O check and its callers by the frame records
# the calls lay down (console/error_stop/caller_walk.hpp), whose layout is
# known for these processors only.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86|aarch64|arm64|ARM64)$")
  message(FATAL_ERROR "digitsum's error stop walks the frame records of x86, x86-64 and AArch64 "
                      "only, not of ${CMAKE_SYSTEM_PROCESSOR}")
endif()

# For code that stands in the chain or walks it: each function keeps its
# frame record and the frame pointer at it, so that the chain can be followed.
function(digitsum_keep_frame_records target)
  target_compile_options(${target} PRIVATE -fno-omit-frame-pointer)
endfunction()

# For code that holds I/O checks or calls the code that does: a call that is
# the last thing its function does stays a call, so that a check there keeps
# a return address of its own and no caller drops out of the chain.
function(digitsum_keep_check_calls target)
  digitsum_keep_frame_records(${target})
  target_compile_options(${target} PRIVATE -fno-optimize-sibling-calls)
endfunction()

option(DIGITSUM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(DIGITSUM_FUZZ "Build the libFuzzer targets (clang only)" OFF)

set(digitsum_sanitizers "")
if(DIGITSUM_SANITIZE OR DIGITSUM_FUZZ)
  set(digitsum_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(DIGITSUM_FUZZ)
  # Coverage for every library the fuzz targets link; only they get the driver.
  list(APPEND digitsum_sanitizers -fsanitize=fuzzer-no-link)
endif()
target_compile_options(digitsum_options INTERFACE ${digitsum_sanitizers})
target_link_options(digitsum_options INTERFACE ${digitsum_sanitizers})

# A static program starts without the dynamic loader's work and runs where no
# C++ runtime is installed.
function(digitsum_link_statically target)
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  elseif(NOT digitsum_sanitizers)
    # Packed relative relocations halve the start-up work of a static PIE.
    target_link_options(${target} PRIVATE -static-pie -Wl,-z,pack-relative-relocs)
  endif()
endfunction()
