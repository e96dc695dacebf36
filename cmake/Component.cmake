# kv_component(NAME SOURCES a.cpp ... DEPS target ...)
#   One static library per component, target kv_NAME; include paths start at the repository root.
function(kv_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(kv_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kv_tests(NAME SOURCES a_test.cpp ... DEPS target ... [LABELS l ...])
#   One GoogleTest binary per component, each case registered with CTest.
function(kv_tests name)
  if(NOT KV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR})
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
