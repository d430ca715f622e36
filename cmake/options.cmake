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
  # The error stop walks the caller chain through the frame pointers.
  -fno-omit-frame-pointer
  $<$<BOOL:${DIGITSUM_WERROR}>:-Werror>)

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
