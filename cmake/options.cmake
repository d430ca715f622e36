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

# The same sources give the same program in any folder: the debug
# information names the sources relative to the source folder, so that
# addr2line run there finds them, and names the build folder (where the
# compiler runs) as that folder too. GCC takes the last map that matches and
# Clang the longest, so both take the build folder's where the build lies
# inside the sources. At the link too, where link-time optimisation writes
# the debug information.
set(digitsum_prefix_maps
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
target_compile_options(digitsum_options INTERFACE ${digitsum_prefix_maps})
target_link_options(digitsum_options INTERFACE ${digitsum_prefix_maps})
if(WIN32)
  # The same for the exe: its header holds no link time.
  target_link_options(digitsum_options INTERFACE -Wl,--no-insert-timestamp)
endif()

# The error stop's caller chain. The report names the failing statement by
# the return address of its I/O check and its callers by the frame records
# the calls lay down (console/run_end/caller_walk.hpp), whose place each
# processor's file in console/platform/arch/ tells.
#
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

# Whether the Linux link packs relative relocations when asked. lld does on
# every processor; GNU ld only on those whose own script names a section for
# them (binutils 2.40: x86, not AArch64 or RISC-V), and elsewhere ignores the
# option with a warning.
set(DIGITSUM_PACKS_RELOCATIONS OFF)
if(NOT WIN32)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    set(DIGITSUM_PACKS_RELOCATIONS ON)
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -static-pie -Wl,--verbose
                    OUTPUT_VARIABLE linker_script ERROR_QUIET)
    string(FIND "${linker_script}" ".relr.dyn" packed_section_at)
    if(packed_section_at GREATER_EQUAL 0)
      set(DIGITSUM_PACKS_RELOCATIONS ON)
    endif()
  endif()
endif()

# ---------------------------------------------------------------------------
# The program without a C library
#
# The shipped program is its own runtime: its own start
# (console/platform/start_*.cpp), system calls or kernel32 alone in the
# platform's layer, and the few functions the compiler calls on its own
# (console/platform/memory_functions.cpp). libgcc stays, for the compiler's
# helpers. The sanitizers need the C library, so their build is hosted.
if(digitsum_sanitizers)
  set(digitsum_freestanding_default OFF)
else()
  set(digitsum_freestanding_default ON)
endif()
option(DIGITSUM_FREESTANDING "Build the program without a C library" ${digitsum_freestanding_default})

# Code that calls nothing the program does not define: no exceptions, no
# type information, no stack-protector checks; no unwind tables either, as
# the error stop walks the frame pointers. On 64-bit Windows that is also what
# keeps every frame pointer at its frame record: with unwind tables GCC sets
# it below the saved registers, or into the middle of a large frame, as the
# system's unwinder allows (console/run_end/error_stop.hpp). Sections per
# function, so that the link keeps only what is reached.
set(digitsum_freestanding_compile_options
  -fno-exceptions -fno-rtti -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections)

function(digitsum_freestanding target)
  target_compile_options(${target} PRIVATE ${digitsum_freestanding_compile_options})
  target_compile_definitions(${target} PRIVATE DIGITSUM_FREESTANDING=1)

  # The start and the memory functions stay out of link-time optimisation:
  # the start is reached only from the entry address and the memory functions
  # only from calls the code generator writes, neither of which the
  # optimiser sees. The memory functions are compiled without the compiler's
  # knowledge of them, so that their loops do not become calls of themselves.
  set(runtime ${target}_runtime)
  set(memory_functions ${PROJECT_SOURCE_DIR}/console/platform/memory_functions.cpp)
  add_library(${runtime} OBJECT ${memory_functions}
              ${PROJECT_SOURCE_DIR}/console/platform/start_${DIGITSUM_PLATFORM}.cpp)
  set_target_properties(${runtime} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
  target_include_directories(${runtime} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${runtime} PRIVATE digitsum_options)
  target_compile_options(${runtime} PRIVATE ${digitsum_freestanding_compile_options})
  set_source_files_properties(${memory_functions} TARGET_DIRECTORY ${runtime}
    PROPERTIES COMPILE_OPTIONS -ffreestanding)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${runtime}>)

  target_link_options(${target} PRIVATE -nostdlib -Wl,--gc-sections)
  if(NOT WIN32)
    # The Linux start's own frame record is the caller chain's last, on every
    # processor (console/platform/start_linux.cpp).
    digitsum_keep_frame_records(${runtime})
  endif()
  if(WIN32)
    # The entry's symbol: 32-bit Windows prefixes C names with an underscore.
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(entry _digitsum_start)
    else()
      set(entry digitsum_start)
      # Randomisation over the whole 64-bit address space.
      target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
    endif()
    # A console program that keeps address-space randomisation (with the
    # relocations it needs) and no-execute data.
    target_link_options(${target} PRIVATE -nostartfiles -Wl,-e,${entry}
      -Wl,--subsystem,console -Wl,--dynamicbase -Wl,--enable-reloc-section -Wl,--nxcompat)
    target_link_libraries(${target} PRIVATE kernel32 gcc)
    # The link refuses what the entry does not prepare. A script given as an
    # input file adds to the linker's own instead of replacing it.
    set(DIGITSUM_POINTER_SIZE ${CMAKE_SIZEOF_VOID_P})
    set(script ${PROJECT_BINARY_DIR}/freestanding-windows.ld)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/freestanding-windows.ld.in ${script} @ONLY)
    target_link_options(${target} PRIVATE ${script})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  else()
    # A static position-independent executable, loaded at a random address
    # by the kernel alone: no interpreter and no dynamic section
    # (cmake/freestanding-linux.ld). The start applies both tables of
    # relocations, packed ones too, and makes the data they relocated
    # read-only, which needs the segment GNU_RELRO: asked for here, since
    # not every linker's default makes one.
    set(script ${PROJECT_SOURCE_DIR}/cmake/freestanding-linux.ld)
    target_link_options(${target} PRIVATE -static-pie -Wl,-T,${script} -Wl,-z,relro)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
    target_link_libraries(${target} PRIVATE gcc)
    # On AArch64 the linker aligns segments for 64 KiB pages, the largest
    # page a kernel there may use, and GNU_RELRO then ends on a 64 KiB
    # boundary of the file: the program is padded to just over 64 KiB for its
    # few relocated words. That is kept, since a program aligned for smaller
    # pages would not load at all on a kernel with 64 KiB pages.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_INTERPROCEDURAL_OPTIMIZATION)
      # Clang's link-time optimisation needs a linker that runs it. lld 14
      # packs relocations by this option, and knows no -z pack-relative-relocs.
      target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--pack-dyn-relocs=relr)
    elseif(DIGITSUM_PACKS_RELOCATIONS)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()
