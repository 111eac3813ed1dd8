# Helpers shared by every subsystem folder.
#
#   pexon_library(NAME SOURCES ... [DEPS ...])   a static library for one src/<area>
#   pexon_gtest(NAME SOURCES ... [DEPS ...])     a GoogleTest binary registered with CTest
#
# Heavy third-party headers are precompiled once per target.

set(PEXON_SRC_DIR ${CMAKE_SOURCE_DIR}/src)
set(PEXON_PCH_HEADERS
  <string> <vector> <memory> <mutex> <functional> <filesystem> <chrono>
  <nlohmann/json.hpp> <spdlog/spdlog.h>)

function(pexon_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

function(pexon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PEXON_SRC_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} spdlog::spdlog nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(${name} PRIVATE ${PEXON_PCH_HEADERS})
  pexon_warnings(${name})
endfunction()

include(GoogleTest)
function(pexon_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PEXON_SRC_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    spdlog::spdlog nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(${name} PRIVATE ${PEXON_PCH_HEADERS} <gtest/gtest.h>)
  pexon_warnings(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "PEXON_ENGINE_BIN=$<TARGET_FILE:pexon-engine>"
    DISCOVERY_TIMEOUT 60)
endfunction()
include(PexonShaders)
