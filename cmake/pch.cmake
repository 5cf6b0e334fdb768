# Precompiled headers: nlohmann/json, fmt and spdlog reach most files, and gtest/gmock every test
# file; parsing them again in each file was most of a compile. Each target makes its own header
# (its definitions differ), so each costs one heavy compile and saves one per file.

set(TOLVA_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>
  ${PROJECT_SOURCE_DIR}/base/src/error.hpp ${PROJECT_SOURCE_DIR}/base/src/record.hpp)
set(TOLVA_PCH_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)

option(TOLVA_PCH "Compile with precompiled headers" ON)

# tolva_precompile(<target> [TESTS]): the C++ files of <target> start from the shared headers,
# and, with TESTS, from gtest and gmock as well.
function(tolva_precompile target)
  cmake_parse_arguments(P "TESTS" "" "" ${ARGN})
  if(NOT TOLVA_PCH)
    return()
  endif()
  set(headers ${TOLVA_PCH_HEADERS})
  if(P_TESTS)
    list(APPEND headers ${TOLVA_PCH_TEST_HEADERS})
  endif()
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
