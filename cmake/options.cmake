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
set(digitsum_freestanding_code_options
  -fno-exceptions -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables)
set(digitsum_freestanding_compile_options ${digitsum_freestanding_code_options} -fno-rtti
  -ffunction-sections -fdata-sections)

# ---------------------------------------------------------------------------
# The flags of a distribution's package build
#
# Package builds pass their hardening in CMAKE_CXX_FLAGS and
# CMAKE_EXE_LINKER_FLAGS: Debian's dpkg-buildflags, Fedora's and Arch's
# defaults, and GCC 14's -fhardened, which implies most of them. The tests
# and the hosted program have a C library and keep them all. The program
# without one keeps each flag that needs nothing at run time and overrides
# the others on purpose, here and in the list above, whose options stand
# after the build's flags on the command line:
#
# - -fstack-protector-strong: overridden by -fno-stack-protector (above).
#   The canary is read from the thread control block (%fs:0x28), which only
#   a C library's start sets up, and a failed check calls the C library's
#   __stack_chk_fail.
# - -D_FORTIFY_SOURCE (as -D or -Wp,-D): undone by -Wp,-U_FORTIFY_SOURCE.
#   The checked calls it makes of the string functions (__memcpy_chk, ...)
#   are the C library's. A plain -U does not undo a -Wp,-D: the compiler
#   driver hands the options of -Wp to the preprocessor after every -D and
#   -U, so only a -Wp,-U comes after both forms.
# - -D_GLIBCXX_ASSERTIONS (Fedora, Arch, openSUSE, -fhardened): undone by
#   -Wp,-U_GLIBCXX_ASSERTIONS, for the same reason. Its checks of std::array
#   and std::string_view indexes call libstdc++'s std::__glibcxx_assert_fail,
#   and the link fails on it. Undone rather than honoured with a handler of
#   the program's own: the shipped code stays the same whatever the build
#   passes, and an index out of bounds is a fault that the unit tests and
#   the sanitizer build, which run the same code, are there to find.
# - -fexceptions, -fasynchronous-unwind-tables: overridden by the options
#   above. GCC's link-time optimisation compiles the code again and takes
#   the unwind-table options from the link line, where CMake puts the
#   build's flags again but not the targets' compile options: the options
#   for exceptions, unwind tables and the stack protector go to the
#   program's link too.
# - -flto=auto: kept for the program; the start and the memory functions
#   are built with -fno-lto, as they must stay out of link-time optimisation
#   (see digitsum_freestanding) and a flag of the build reaches them although
#   their target's INTERPROCEDURAL_OPTIMIZATION is off.
# - -fno-plt: kept for the program, overridden by -fplt for the start, which
#   runs before it has applied the relocations: its calls stay direct, where
#   -fno-plt would make them calls through the global offset table, which
#   only the linker's relaxation turns back into direct calls.
# - -fstack-clash-protection: kept; its probes touch the stack and call
#   nothing.
# - -fcf-protection: kept. Its endbr64 instructions and the program's note
#   that it keeps to shadow-stack rules need no run-time support: the
#   kernel enforces neither unless the process asks for it, which only a C
#   library's start does.
# - -fno-omit-frame-pointer, -fomit-frame-pointer: overridden where it
#   matters. The code in the caller chain keeps its frame records
#   (digitsum_keep_frame_records), and so does the Linux start, whose record,
#   with the zero return address its entry gives it, ends the chain: without
#   one, the frame pointer that the program's first record saves would be
#   whatever the start's code left in the register, and the chain's end
#   would change with the build's flags (Fedora and Arch keep frame
#   pointers, the optimiser's default omits them).
# - -Wl,-z,relro, -Wl,-z,now, -Wl,--as-needed, -Wl,-O1, -Wl,--sort-common:
#   kept. The program has no dynamic section and links no shared library, so
#   binding and needed libraries do not arise; the start makes the data of
#   the relro segment read-only once it has relocated it.
# - -Wl,-z,pack-relative-relocs: kept; the program's link asks for it too,
#   and the start applies the packed table.
list(APPEND digitsum_freestanding_compile_options -Wp,-U_FORTIFY_SOURCE -Wp,-U_GLIBCXX_ASSERTIONS)
set(digitsum_runtime_compile_options -fno-lto -fplt)

# The build's flags that the program without a C library overrides, named
# in the configure output so that none is dropped unnoticed.
set(digitsum_overridden_flags "")
separate_arguments(digitsum_build_flags NATIVE_COMMAND "${CMAKE_CXX_FLAGS}")
foreach(flag IN LISTS digitsum_build_flags)
  if(flag MATCHES "^-fstack-protector|^-fexceptions$|^-f(asynchronous-)?unwind-tables$|^-flto|^-fno-plt$|_FORTIFY_SOURCE|_GLIBCXX_ASSERTIONS")
    list(APPEND digitsum_overridden_flags "${flag}")
  endif()
endforeach()
if(digitsum_overridden_flags AND DIGITSUM_FREESTANDING)
  list(JOIN digitsum_overridden_flags " " digitsum_overridden_text)
  message(STATUS "digitsum: the program without a C library overrides, in all or part of its "
                 "code, these flags of the build (cmake/options.cmake): ${digitsum_overridden_text}")
endif()

function(digitsum_freestanding target)
  target_compile_options(${target} PRIVATE ${digitsum_freestanding_compile_options})
  target_link_options(${target} PRIVATE ${digitsum_freestanding_code_options})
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
  target_compile_options(${runtime} PRIVATE ${digitsum_freestanding_compile_options}
                         ${digitsum_runtime_compile_options})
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
