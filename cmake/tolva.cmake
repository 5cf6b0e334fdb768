# Helpers shared by every component's CMakeLists.txt.

# tolva_test_optimisation(<target>): test code of the usual build is optimised for debugging: -O2
# spent a quarter of its compile on code that only drives the libraries, which keep their own
# optimisation. The sanitizer build keeps its one level for all.
function(tolva_test_optimisation target)
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT CMAKE_CXX_FLAGS MATCHES "sanitize")
    target_compile_options(${target} PRIVATE -Og)
  endif()
endfunction()

# tolva_add_tests(<name> SOURCES ... LIBS ...): one gtest executable, discovered by ctest.
# Every test runs with its own temporary HOME (see base/testing/temp_home.hpp).
function(tolva_add_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} base_testing GTest::gmock GTest::gtest_main)
  tolva_test_optimisation(${name})
  # A precompiled header pays for itself only over several files.
  list(LENGTH T_SOURCES count)
  if(count GREATER 2)
    tolva_precompile(${name} TESTS)
  endif()
  tolva_unity(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# tolva_add_bench(<name> SOURCES ... LIBS ...): one Google Benchmark executable run by `make bench`.
# Benchmarks that run git make their repositories under a TempHome, as tests do.
set_property(GLOBAL PROPERTY TOLVA_BENCHES "")
function(tolva_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} base_testing benchmark::benchmark_main)
  set_property(GLOBAL APPEND PROPERTY TOLVA_BENCHES ${name})
endfunction()

# tolva_split_sources(<lib> <test> <bench> [EXCLUDE file ...]): the .cpp files under this folder's
# src/, split into library sources, tests (*_test.cpp) and benchmarks (*_bench.cpp). Files under a
# testdata/ or testing/ folder, and the EXCLUDE files, are in none of the three.
function(tolva_split_sources lib_var test_var bench_var)
  cmake_parse_arguments(S "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${f})
    elseif(f MATCHES "/(testdata|testing)/" OR f IN_LIST S_EXCLUDE)
      # test-only programs and excluded files are built by their own CMake lines
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  set(${lib_var} ${lib_sources} PARENT_SCOPE)
  set(${test_var} ${test_sources} PARENT_SCOPE)
  set(${bench_var} ${bench_sources} PARENT_SCOPE)
endfunction()

# tolva_component(<name> [LIBS ...]): a library made of every .cpp under src/ except the tests
# (*_test.cpp), the benchmarks (*_bench.cpp) and test-only programs (under testdata/ or testing/),
# plus one test executable <name>_test of every *_test.cpp and one benchmark <name>_bench of
# every *_bench.cpp. New files need no edit here.
function(tolva_component name)
  cmake_parse_arguments(C "" "" "LIBS;TEST_LIBS" ${ARGN})
  tolva_split_sources(lib_sources test_sources bench_sources)
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
  else()
    add_library(${name} INTERFACE)
  endif()
  if(lib_sources)
    tolva_precompile(${name})
    tolva_unity(${name})
    target_link_libraries(${name} PUBLIC ${C_LIBS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  else()
    target_link_libraries(${name} INTERFACE ${C_LIBS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
  if(test_sources)
    tolva_add_tests(${name}_test SOURCES ${test_sources} LIBS ${name} ${C_TEST_LIBS})
  endif()
  if(bench_sources)
    tolva_add_bench(${name}_bench SOURCES ${bench_sources} LIBS ${name} ${C_TEST_LIBS})
  endif()
endfunction()
