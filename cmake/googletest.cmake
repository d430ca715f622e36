# GoogleTest for a cross build, from the sources that Debian ships
# (/usr/src/googletest), built once for each toolchain and shared by every
# build of that toolchain: GTest::gtest_main.
#
# What the tests prove does not depend on how GoogleTest itself was
# optimised: the tests' own code, and the program's that they link, keep
# their build's flags (its type, link-time optimisation, the protections of
# cmake/options.cmake). Only what changes the machine code's contract is
# kept: the compiler, and ARM mode on 32-bit ARM, where the tests are built
# in ARM mode too. GoogleTest is built optimised, without debug information,
# which every static link of a test would copy, and without link-time
# optimisation: an ordinary archive that an optimised link takes as it is.
#
# The builds under the source tree's build/ share build/googletest/TOOLCHAIN
# (DIGITSUM_GOOGLETEST_ROOT names another place); a build elsewhere keeps its
# own. The first configure of a toolchain builds it, under a lock that
# another configure of the same toolchain waits for; a build whose stamp
# matches the compiler, the flags and the sources is used as it is.

# How GoogleTest is configured for the toolchain, with `flags`, into `root`.
function(digitsum_googletest_settings root flags out_var)
  set(${out_var}
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_C_FLAGS=${flags} -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
      -DCMAKE_INSTALL_PREFIX=${root}/install
      PARENT_SCOPE)
endfunction()

# The stamp of what the build depends on: the compiler, the settings and
# the sources.
function(digitsum_googletest_stamp settings out_var)
  # GoogleTest's C compiler only tells CMake that it works.
  set(stamp "${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION}\n" "${CMAKE_C_COMPILER}\n"
            "generator: ${CMAKE_GENERATOR}\n")
  foreach(setting IN LISTS settings)
    list(APPEND stamp "${setting}\n")
  endforeach()
  foreach(source IN ITEMS CMakeLists.txt googletest/CMakeLists.txt googletest/src/gtest.cc
                          googletest/include/gtest/gtest.h)
    file(SHA256 /usr/src/googletest/${source} digest)
    list(APPEND stamp "${source}: ${digest}\n")
  endforeach()
  string(CONCAT stamp ${stamp})
  set(${out_var} "${stamp}" PARENT_SCOPE)
endfunction()

# Configures, builds and installs GoogleTest into `root`, its log beside.
function(digitsum_build_googletest root settings)
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}")
  set(log "${root}/build.log")
  message(STATUS "GoogleTest for this toolchain: building in ${root}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S /usr/src/googletest -B ${root}/build -G ${CMAKE_GENERATOR}
            -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM} ${settings}
    OUTPUT_FILE ${log} ERROR_FILE ${log} RESULT_VARIABLE status)
  if(status EQUAL 0)
    # Two objects: more jobs would find nothing to do.
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${root}/build --target install --parallel 2
                    OUTPUT_FILE ${log}.build ERROR_FILE ${log}.build RESULT_VARIABLE status)
    file(READ ${log}.build build_output)
    file(APPEND ${log} "${build_output}")
  endif()
  if(NOT status EQUAL 0)
    file(READ ${log} output)
    message(FATAL_ERROR "GoogleTest could not be built in ${root}:\n${output}")
  endif()
endfunction()

function(digitsum_shared_googletest)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "The cross builds' tests need GoogleTest's sources in "
                        "/usr/src/googletest (Debian package googletest, which libgtest-dev "
                        "brings: scripts/install-deps.sh test).")
  endif()
  get_filename_component(build_parent "${CMAKE_BINARY_DIR}" DIRECTORY)
  if(build_parent STREQUAL "${PROJECT_SOURCE_DIR}/build")
    set(default_root "${build_parent}/googletest")
  else()
    set(default_root "${CMAKE_BINARY_DIR}/googletest")
  endif()
  set(DIGITSUM_GOOGLETEST_ROOT "${default_root}" CACHE PATH
      "Where the builds of a toolchain share their GoogleTest")
  get_filename_component(toolchain "${CMAKE_TOOLCHAIN_FILE}" NAME_WE)
  if(NOT toolchain)
    set(toolchain "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(root "${DIGITSUM_GOOGLETEST_ROOT}/${toolchain}")
  set(flags "")
  # In ARM mode on 32-bit ARM, as the tests are (cmake/options.cmake).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm(v[5-8].*)?$")
    set(flags "-marm")
  endif()
  digitsum_googletest_settings("${root}" "${flags}" settings)
  digitsum_googletest_stamp("${settings}" stamp)
  file(MAKE_DIRECTORY "${DIGITSUM_GOOGLETEST_ROOT}")
  file(LOCK "${root}.lock" GUARD FUNCTION TIMEOUT 1800 RESULT_VARIABLE locked)
  if(NOT locked EQUAL 0)
    message(FATAL_ERROR "GoogleTest in ${root}: ${locked}")
  endif()
  set(built "")
  if(EXISTS "${root}/stamp")
    file(READ "${root}/stamp" built)
  endif()
  if(NOT built STREQUAL stamp)
    digitsum_build_googletest("${root}" "${settings}")
    file(WRITE "${root}/stamp" "${stamp}")
  endif()
  find_package(GTest CONFIG REQUIRED PATHS "${root}/install" NO_DEFAULT_PATH
               NO_CMAKE_FIND_ROOT_PATH)
endfunction()
