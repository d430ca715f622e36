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
#
# A distribution's package build names them where its debug package
# installs the sources, and collects the files that the debug information
# names there:
#
# - rpmbuild's find-debuginfo collects them for the debug source package
#   from /usr/src/debug/NAME-VERSION-RELEASE.ARCH (rpm's
#   %_unique_debug_srcs, on in rpm's own settings and in the
#   distributions'), or from the build folder, whose paths it would then
#   rewrite in place. The build steps that rpmbuild runs tell the name, and
#   the source folder is mapped there, so that the debug information is the
#   same in any build folder; the build folder takes the same name, as
#   above. DIGITSUM_DEBUG_SOURCE_DIR sets another folder.
# - makepkg's debug option maps its source folder to
#   /usr/src/debug/PKGBASE in the build's flags, and dpkg-buildflags maps
#   Debian's build folder to `.`: a build whose flags map paths keeps its
#   own maps, since GCC would take the project's, which come after them on
#   the command line. Only the build folder, where the build's maps would
#   name it by its place in their folder, takes the source folder's name.
set(digitsum_rpm_debug_sources "")
if(DEFINED ENV{RPM_PACKAGE_NAME} AND DEFINED ENV{RPM_PACKAGE_VERSION}
   AND DEFINED ENV{RPM_PACKAGE_RELEASE} AND DEFINED ENV{RPM_ARCH})
  set(digitsum_rpm_debug_sources "/usr/src/debug/$ENV{RPM_PACKAGE_NAME}-$ENV{RPM_PACKAGE_VERSION}-$ENV{RPM_PACKAGE_RELEASE}.$ENV{RPM_ARCH}")
endif()
set(DIGITSUM_DEBUG_SOURCE_DIR "${digitsum_rpm_debug_sources}" CACHE STRING
    "The folder that the debug information names for the source folder (empty: relative paths)")
# DIGITSUM_DEBUG_SOURCE_NAME: the name that the debug information gives the
# source folder, empty where it names the sources relative to it; the tests
# of the error report's locations hold addr2line's answers to it.
set(DIGITSUM_DEBUG_SOURCE_NAME "")
separate_arguments(digitsum_flag_list NATIVE_COMMAND "${CMAKE_CXX_FLAGS}")
set(digitsum_build_maps_paths OFF)
foreach(flag IN LISTS digitsum_flag_list)
  # GCC takes the last map whose old prefix begins the path, as a string.
  if(flag MATCHES "^-f(file|debug)-prefix-map=([^=]*)=(.*)$")
    set(digitsum_build_maps_paths ON)
    set(digitsum_map_old "${CMAKE_MATCH_2}")
    set(digitsum_map_new "${CMAKE_MATCH_3}")
    string(LENGTH "${digitsum_map_old}" digitsum_map_old_length)
    string(SUBSTRING "${PROJECT_SOURCE_DIR}" 0 ${digitsum_map_old_length} digitsum_map_start)
    if(digitsum_map_start STREQUAL digitsum_map_old)
      string(SUBSTRING "${PROJECT_SOURCE_DIR}" ${digitsum_map_old_length} -1 digitsum_map_rest)
      set(DIGITSUM_DEBUG_SOURCE_NAME "${digitsum_map_new}${digitsum_map_rest}")
    endif()
  endif()
endforeach()
if(digitsum_build_maps_paths)
  if(NOT DIGITSUM_DEBUG_SOURCE_NAME)
    set(DIGITSUM_DEBUG_SOURCE_NAME "${PROJECT_SOURCE_DIR}")
  endif()
  # The build folder alone is named as the source folder, as above: a unit's
  # folder joined with its file's relative name must name the file.
  set(digitsum_prefix_maps -ffile-prefix-map=${PROJECT_BINARY_DIR}=${DIGITSUM_DEBUG_SOURCE_NAME})
  message(STATUS "digitsum: the build's flags map the source paths, and the project maps only "
                 "the build folder: the debug information names the sources in "
                 "${DIGITSUM_DEBUG_SOURCE_NAME}")
elseif(DIGITSUM_DEBUG_SOURCE_DIR)
  set(digitsum_prefix_maps
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=${DIGITSUM_DEBUG_SOURCE_DIR}
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=${DIGITSUM_DEBUG_SOURCE_DIR})
  set(DIGITSUM_DEBUG_SOURCE_NAME "${DIGITSUM_DEBUG_SOURCE_DIR}")
  message(STATUS "digitsum: the debug information names the sources in ${DIGITSUM_DEBUG_SOURCE_DIR}")
else()
  set(digitsum_prefix_maps
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
    -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endif()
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
# On 32-bit ARM every function is built in ARM mode, although compilers for
# ARMv7 make Thumb-2 by default: GCC's Thumb frame pointer (r7) points
# below a frame's locals, at a distance that differs from function to
# function, not at the frame record, whereas ARM code's (r11) points at the
# record in every function that calls another (console/platform/arch/arm.hpp).
# At the link too, where link-time optimisation compiles again.
if(NOT WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm(v[5-8].*)?$")
  target_compile_options(digitsum_options INTERFACE -marm)
  target_link_options(digitsum_options INTERFACE -marm)
endif()

# For code that stands in the chain or walks it: each function keeps its
# frame record and the frame pointer at it, so that the chain can be followed.
# On s390x a frame holds the link to its caller's only with -mbackchain; at
# the link too, where link-time optimisation compiles the code again.
function(digitsum_keep_frame_records target)
  target_compile_options(${target} PRIVATE -fno-omit-frame-pointer)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "s390x")
    target_compile_options(${target} PRIVATE -mbackchain)
    get_target_property(kind ${target} TYPE)
    if(kind STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -mbackchain)
    endif()
  endif()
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
# them (binutils 2.40: x86-64 and i386, not AArch64, 32-bit ARM or RISC-V),
# and elsewhere ignores the option with a warning.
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
# type information; no unwind tables either, as the error stop walks the
# frame pointers. On 64-bit Windows that is also what keeps every frame
# pointer at its frame record: with unwind tables GCC sets it below the
# saved registers, or into the middle of a large frame, as the system's
# unwinder allows (console/run_end/error_stop.hpp). Sections per function,
# so that the link keeps only what is reached.
set(digitsum_freestanding_code_options
  -fno-exceptions -fno-asynchronous-unwind-tables -fno-unwind-tables)
set(digitsum_freestanding_compile_options ${digitsum_freestanding_code_options} -fno-rtti
  -ffunction-sections -fdata-sections)

# ---------------------------------------------------------------------------
# The protections a C library's start gives a program
#
# The program is its own C library, so it gives them itself
# (console/platform/guard.hpp, start_*.cpp) and builds with them by
# default, as distributions build their packages:
#
# - the stack protector, -fstack-protector-strong: the start sets the guard
#   from the system's random bytes before any protected function runs, and
#   a failed check ends the run with one line on standard error and the
#   status a C library gives. The runtime itself (the start, the guard's
#   handlers, the memory functions) is built without it: it runs before
#   there is a guard, or when the guard has been overwritten;
# - control-flow protection: on x86-64 Linux -fcf-protection (an endbr64 at
#   every indirect branch's target and the note that says so), on AArch64
#   -mbranch-protection=standard (signed return addresses and BTI landing
#   pads, with the note that makes the kernel enforce them). An object
#   without the note drops it for the whole program: on x86-64 the link then
#   fails, and on AArch64, whose linker (binutils 2.40) cannot be asked to,
#   the runtime test does. Shadow stacks, which the same x86-64 note
#   announces, are not enabled: only a start that asks the kernel turns them
#   on, and the program's does not. On 32-bit x86 and ARM, Linux enforces no
#   such protection for a program, and Debian builds its i386 packages
#   without -fcf-protection: the program is built without too.
#
# A build's own choice in its flags (-fno-stack-protector,
# -fstack-protector-all, -fcf-protection=none, ...) is kept instead.
separate_arguments(digitsum_build_flags NATIVE_COMMAND "${CMAKE_CXX_FLAGS}")

# The last of the build's flags that matches `pattern`, as the compiler takes
# it, or `default` where there is none.
function(digitsum_build_choice pattern default result)
  set(choice "${default}")
  foreach(flag IN LISTS digitsum_build_flags)
    if(flag MATCHES "${pattern}")
      set(choice "${flag}")
    endif()
  endforeach()
  set(${result} "${choice}" PARENT_SCOPE)
endfunction()

digitsum_build_choice("^-f(no-)?stack-protector" -fstack-protector-strong digitsum_stack_protector)
set(digitsum_protection_options ${digitsum_stack_protector})
set(digitsum_protection_link_options "")
# Whether the objects carry the note of their control-flow protections, and
# whether the link must find it in every one of them.
set(digitsum_marks_protections OFF)
if(NOT WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  digitsum_build_choice("^-fcf-protection" -fcf-protection digitsum_control_flow)
  if(NOT digitsum_control_flow STREQUAL "-fcf-protection=none")
    set(digitsum_marks_protections ON)
  endif()
  if(digitsum_control_flow MATCHES "^-fcf-protection(=full)?$")
    list(APPEND digitsum_protection_link_options -Wl,-z,cet-report=error)
  endif()
elseif(NOT WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  digitsum_build_choice("^-mbranch-protection" -mbranch-protection=standard digitsum_control_flow)
  if(NOT digitsum_control_flow STREQUAL "-mbranch-protection=none")
    set(digitsum_marks_protections ON)
  endif()
endif()
if(DEFINED digitsum_control_flow)
  list(APPEND digitsum_protection_options ${digitsum_control_flow})
  # The tests too, so that they run the program's code as it ships: with
  # signed return addresses on AArch64, which the caller walk must strip.
  target_compile_options(digitsum_options INTERFACE ${digitsum_control_flow})
endif()

# ---------------------------------------------------------------------------
# The flags of a distribution's package build
#
# Package builds pass their hardening in CMAKE_CXX_FLAGS and
# CMAKE_EXE_LINKER_FLAGS: Debian's dpkg-buildflags, Fedora's and Arch's
# defaults, and GCC 14's -fhardened, which implies most of them. The tests
# and the hosted program have a C library and keep them all. So does the
# program without one, which gives what they need at run time:
#
# - -fstack-protector-strong, -fstack-protector-all, ...: kept, with the
#   guard set up by the program's start (above).
# - -D_FORTIFY_SOURCE (as -D or -Wp,-D): kept. It chooses checked forms
#   (__memcpy_chk, ...) of the C library's string functions, and the program
#   calls none of them: nothing changes. A use of one would fail the link,
#   which has no C library to find it in.
# - -D_GLIBCXX_ASSERTIONS (Fedora, Arch, openSUSE, -fhardened): kept. Its
#   checks of std::array and std::string_view indexes call
#   std::__glibcxx_assert_fail, which the program gives
#   (console/platform/guard.cpp).
# - -fcf-protection, -mbranch-protection: kept (above).
# - -fstack-clash-protection: kept; its probes touch the stack and call
#   nothing.
# - -Wl,-z,relro, -Wl,-z,now: kept, and asked for by the program's link too:
#   the start makes the relro segment read-only once it has relocated it,
#   and with no PLT everything is bound when the program starts.
# - -Wl,--as-needed, -Wl,-O1, -Wl,--sort-common, -Wl,-z,pack-relative-relocs:
#   kept. The program links no shared library, and the start applies the
#   packed table.
# - -fno-plt: kept for the program, overridden by -fplt for the start, which
#   runs before it has applied the relocations: its calls stay direct, where
#   -fno-plt would make them calls through the global offset table, which
#   only the linker's relaxation turns back into direct calls.
# - -flto=auto: kept for the program; the start and the memory functions
#   are built with -fno-lto, as they must stay out of link-time optimisation
#   (see digitsum_freestanding) and a flag of the build reaches them although
#   their target's INTERPROCEDURAL_OPTIMIZATION is off.
# - -fno-omit-frame-pointer, -fomit-frame-pointer: overridden where it
#   matters. The code in the caller chain keeps its frame records
#   (digitsum_keep_frame_records), and so does the Linux start, whose record,
#   with the zero return address its entry gives it, ends the chain: without
#   one, the frame pointer that the program's first record saves would be
#   whatever the start's code left in the register, and the chain's end
#   would change with the build's flags (Fedora and Arch keep frame
#   pointers, the optimiser's default omits them).
#
# Two cannot be honoured, and are overridden by the options above, which
# stand after the build's flags on the command line:
#
# - -fexceptions: nothing in the program throws, and a throw would need the
#   C++ runtime's unwinder, which needs the C library.
# - -fasynchronous-unwind-tables, -funwind-tables: the program has no
#   unwinder to read them, and on 64-bit Windows they move the frame pointer
#   off the frame record that the error stop walks. GCC's link-time
#   optimisation compiles the code again and takes these options from the
#   link line, where CMake puts the build's flags again but not the targets'
#   compile options: they go to the program's link too.
set(digitsum_runtime_compile_options -fno-lto -fplt -fno-stack-protector)

# The build's flags that the program without a C library overrides, named
# in the configure output so that none is dropped unnoticed.
set(digitsum_overridden_flags "")
foreach(flag IN LISTS digitsum_build_flags)
  if(flag MATCHES "^-fexceptions$|^-f(asynchronous-)?unwind-tables$|^-flto|^-fno-plt$")
    list(APPEND digitsum_overridden_flags "${flag}")
  endif()
endforeach()
if(digitsum_overridden_flags AND DIGITSUM_FREESTANDING)
  list(JOIN digitsum_overridden_flags " " digitsum_overridden_text)
  message(STATUS "digitsum: the program without a C library overrides, in all or part of its "
                 "code, these flags of the build (cmake/options.cmake): ${digitsum_overridden_text}")
endif()

# The Linux link script, filled in for this build. The note of the
# control-flow protections has a segment of its own (GNU_PROPERTY) where the
# build marks them: the kernel reads the marks from there, and fails to
# start a program whose segment is empty. The code lies on pages of its own;
# on x86 and x86-64, whose pages are small, the file is padded on both sides
# so that no page of code holds anything else, as the linker's own script
# does.
if(NOT WIN32)
  set(DIGITSUM_PROPERTY_HEADERS "")
  set(DIGITSUM_PROPERTY_SEGMENTS "")
  if(digitsum_marks_protections)
    set(DIGITSUM_PROPERTY_HEADERS "property_note PT_NOTE;\n  property 0x6474e553; /* PT_GNU_PROPERTY */")
    set(DIGITSUM_PROPERTY_SEGMENTS ":property_note :property")
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    set(DIGITSUM_SEGMENT_START "ALIGN(CONSTANT(MAXPAGESIZE))")
    set(DIGITSUM_CODE_END "ALIGN(CONSTANT(MAXPAGESIZE))")
  else()
    set(DIGITSUM_SEGMENT_START
        "ALIGN(CONSTANT(MAXPAGESIZE)) + (. & (CONSTANT(MAXPAGESIZE) - 1))")
    set(DIGITSUM_CODE_END ".")
  endif()
  set(digitsum_linux_link_script ${PROJECT_BINARY_DIR}/freestanding-linux.ld)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/freestanding-linux.ld.in
                 ${digitsum_linux_link_script} @ONLY)
endif()

# RUNTIME_LAST links the runtime's objects after the program's instead of
# before them, so that a test can show that the start does not depend on
# which copy of a function the linker keeps.
function(digitsum_freestanding target)
  cmake_parse_arguments(PARSE_ARGV 1 freestanding "RUNTIME_LAST" "" "")
  target_compile_options(${target} PRIVATE ${digitsum_freestanding_compile_options}
                         ${digitsum_protection_options})
  target_link_options(${target} PRIVATE ${digitsum_freestanding_code_options}
                      ${digitsum_protection_options} ${digitsum_protection_link_options})
  target_compile_definitions(${target} PRIVATE DIGITSUM_FREESTANDING=1)

  # The start and the memory functions stay out of link-time optimisation:
  # the start is reached only from the entry address and the memory functions
  # only from calls the code generator writes, neither of which the
  # optimiser sees. The memory functions are compiled without the compiler's
  # knowledge of them, so that their loops do not become calls of themselves.
  set(runtime ${target}_runtime)
  set(memory_functions ${PROJECT_SOURCE_DIR}/console/platform/memory_functions.cpp)
  add_library(${runtime} OBJECT ${memory_functions}
              ${PROJECT_SOURCE_DIR}/console/platform/guard.cpp
              ${PROJECT_SOURCE_DIR}/console/platform/start_${DIGITSUM_PLATFORM}.cpp)
  set_target_properties(${runtime} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
  target_include_directories(${runtime} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${runtime} PRIVATE digitsum_options)
  target_compile_options(${runtime} PRIVATE ${digitsum_freestanding_compile_options}
                         ${digitsum_protection_options} ${digitsum_runtime_compile_options})
  set_source_files_properties(${memory_functions} TARGET_DIRECTORY ${runtime}
    PROPERTIES COMPILE_OPTIONS -ffreestanding)
  if(freestanding_RUNTIME_LAST)
    # Link items follow the target's own objects on the link line.
    target_link_libraries(${target} PRIVATE $<TARGET_OBJECTS:${runtime}>)
    add_dependencies(${target} ${runtime})
  else()
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:${runtime}>)
  endif()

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
      # The program installs no structured exception handler. Marked so
      # (NO_SEH), it lets the system refuse to call any handler in the
      # image: an overwrite of the chain of handlers that 32-bit code keeps
      # on the stack cannot send a fault into the program's code. 64-bit
      # Windows finds handlers only through an image's exception directory,
      # which the 64-bit program has none of, never through the stack:
      # there the mark would say nothing, and it is left off.
      target_link_options(${target} PRIVATE -Wl,--no-seh)
    else()
      set(entry digitsum_start)
      # Randomisation over the whole 64-bit address space.
      target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
    endif()
    # A console program that keeps address-space randomisation (with the
    # relocations it needs) and no-execute data, and that a terminal server
    # runs as it is, without the compatibility layer it gives programs not
    # marked aware of it: the flags Microsoft's linker sets by default.
    target_link_options(${target} PRIVATE -nostartfiles -Wl,-e,${entry}
      -Wl,--subsystem,console -Wl,--dynamicbase -Wl,--enable-reloc-section -Wl,--nxcompat
      -Wl,--tsaware)
    # A CodeView record in a debug directory, whose signature is a digest of
    # the image as linked: the same inputs give the same one, and
    # `objcopy --only-keep-debug` keeps it in the debug file, which is so
    # told apart from the debug file of another build.
    target_link_options(${target} PRIVATE -Wl,--build-id)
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
    # by the kernel alone, with no interpreter, laid out by the program's
    # own link script (cmake/freestanding-linux.ld.in). The start applies
    # both tables of relocations, packed ones too, and makes the data they
    # relocated read-only (GNU_RELRO); with no PLT, everything is bound then.
    target_link_options(${target} PRIVATE -static-pie -Wl,-T,${digitsum_linux_link_script}
                        -Wl,-z,relro -Wl,-z,now)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${digitsum_linux_link_script})
    target_link_libraries(${target} PRIVATE gcc)
    # On AArch64 and POWER the linker aligns segments for 64 KiB pages, the
    # largest page a kernel there may use (Debian's POWER kernels use them),
    # and GNU_RELRO then ends on a 64 KiB boundary of the file: the program
    # is padded to just over 64 KiB for its few relocated words. That is
    # kept, since a program aligned for smaller pages would not load at all
    # on a kernel with 64 KiB pages.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_INTERPROCEDURAL_OPTIMIZATION)
      # Clang's link-time optimisation needs a linker that runs it. lld 14
      # packs relocations by this option, and knows no -z pack-relative-relocs.
      target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--pack-dyn-relocs=relr)
    elseif(DIGITSUM_PACKS_RELOCATIONS)
      target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
    endif()
  endif()
endfunction()
