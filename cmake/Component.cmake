# Precompiled headers. Nearly every file of the tree includes the standard library, fmt and
# nlohmann/json, and every test file GoogleTest; parsing them again in each file was a large part of
# the build. Two small targets compile them once (kv_pch for the libraries, kv_pch_test for the
# tests) and every component and test binary reuses that result. A reused header is only valid with
# the same flags and definitions, so every component and test links fmt and nlohmann/json (their
# definitions, FMT_SHARED among them, are then the same everywhere), and all are compiled with
# -pthread, which defines _REENTRANT and which some pkg-config flags (RE2's) add anyway;
# -Winvalid-pch (added by CMake) with -Werror turns a mismatch into a build error instead of a silent slow build. KV_PCH=OFF
# builds without them.
set(KV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(KV_PCH_LINK fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
if(KV_PCH)
  set(_kv_pch_source ${PROJECT_BINARY_DIR}/kv_pch.cpp)
  if(NOT EXISTS ${_kv_pch_source})
    file(WRITE ${_kv_pch_source} "// Holds the precompiled headers that the components reuse.\n")
  endif()
  add_library(kv_pch STATIC ${_kv_pch_source})
  target_link_libraries(kv_pch PUBLIC ${KV_PCH_LINK})
  target_precompile_headers(kv_pch PRIVATE ${KV_PCH_HEADERS})
  target_compile_options(kv_pch PRIVATE -pthread)
  if(KV_TESTS)
    add_library(kv_pch_test STATIC ${_kv_pch_source})
    target_link_libraries(kv_pch_test PUBLIC ${KV_PCH_LINK} GTest::gtest GTest::gmock)
    target_precompile_headers(kv_pch_test PRIVATE ${KV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    target_compile_options(kv_pch_test PRIVATE -pthread)
  endif()
endif()

# Unity builds. The template code of those headers (JSON, formatting, containers) is generated
# anew in every file that uses it, and that, not parsing, is most of a file's compile time. With
# KV_UNITY each component library is compiled as a few larger files (at most KV_UNITY_BATCH
# sources each), so that code is generated once per batch. Names at file scope (anonymous
# namespaces included) must then differ between the files of one library. Test binaries are
# compiled file by file: their files repeat helper names on purpose. KV_UNITY=OFF compiles the
# libraries file by file too.
# Libraries compiled file by file all the same: netconf's files include <net/if.h> and the kernel's
# <linux/if.h> headers, which cannot meet in one file; the others repeat helper names at file scope
# between their files. A library whose unity build fails with a redefinition goes on this list (or
# its names are made to differ).
set(KV_UNITY_SKIP netconf auth epc wireguard service kvstate cmd appliance)
function(kv_build_speed target pch)
  cmake_parse_arguments(ARG "UNITY" "" "" ${ARGN})
  if(KV_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
    target_compile_options(${target} PRIVATE -pthread)
  endif()
  string(REGEX REPLACE "^kv_" "" component ${target})
  if(KV_UNITY AND ARG_UNITY AND NOT component IN_LIST KV_UNITY_SKIP)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KV_UNITY_BATCH})
  endif()
endfunction()

# kv_component(NAME SOURCES a.cpp ... DEPS target ...)
#   One static library per component, target kv_NAME; include paths start at the repository root.
function(kv_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kv_${name} PUBLIC ${ARG_DEPS} ${KV_PCH_LINK})
  kv_build_speed(kv_${name} kv_pch UNITY)
endfunction()

# kv_tests(NAME SOURCES a_test.cpp ... DEPS target ... [LABELS l ...])
#   One GoogleTest binary per component, each case registered with CTest.
function(kv_tests name)
  if(NOT KV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} ${KV_PCH_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
  kv_build_speed(${name}_test kv_pch_test)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name}_test
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 30)
endfunction()

# kv_fuzz(NAME SOURCES a_fuzz.cpp ... DEPS target ...)
#   One libFuzzer target NAME_fuzz, built only with KV_FUZZ=ON (clang). In such a build every library is
#   compiled with coverage instrumentation (see the top-level CMakeLists.txt), so the fuzzer sees the
#   parsers it calls.
function(kv_fuzz name)
  if(NOT KV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_fuzz ${ARG_SOURCES})
  target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
endfunction()
