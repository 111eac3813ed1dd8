# Helpers shared by every subsystem folder.
#
#   pexon_library(NAME SOURCES ... [DEPS ...])   a static library for one src/<area>
#   pexon_gtest(NAME SOURCES ... [DEPS ...] [TEST_PREFIX p] [FIXTURES ...] [PROPERTIES ...] [ENGINE])
#                                                a GoogleTest binary registered with CTest (its test
#                                                names start with p; its tests need the named fixtures
#                                                and get the extra CTest properties, as name value pairs).
#                                                ENGINE: its tests start the built pexon-engine, which
#                                                they find through PEXON_ENGINE_BIN; only such a suite
#                                                waits for the engine to be built.
#
# Heavy third-party headers are precompiled once, in pexon_pch, and every target reuses that one
# precompiled header (`pexon_use_pch`). Every translation unit compiles with -fPIC (see the root
# CMakeLists.txt), so the shared header is valid for libraries and executables alike.

set(PEXON_SRC_DIR ${CMAKE_SOURCE_DIR}/src)
set(PEXON_PCH_HEADERS
  <string> <vector> <memory> <mutex> <functional> <filesystem> <chrono>
  <nlohmann/json.hpp> <spdlog/spdlog.h>)

add_library(pexon_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(pexon_pch PUBLIC spdlog::spdlog nlohmann_json::nlohmann_json)
target_precompile_headers(pexon_pch PRIVATE ${PEXON_PCH_HEADERS})

function(pexon_use_pch target)
  target_precompile_headers(${target} REUSE_FROM pexon_pch)
endfunction()

function(pexon_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

function(pexon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PEXON_SRC_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} spdlog::spdlog nlohmann_json::nlohmann_json Threads::Threads)
  pexon_use_pch(${name})
  pexon_warnings(${name})
endfunction()

include(GoogleTest)
function(pexon_gtest name)
  cmake_parse_arguments(ARG "ENGINE" "TEST_PREFIX" "SOURCES;DEPS;FIXTURES;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PEXON_SRC_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
    spdlog::spdlog nlohmann_json::nlohmann_json Threads::Threads)
  pexon_use_pch(${name})
  pexon_warnings(${name})
  set(extra_properties)
  if(ARG_ENGINE)
    add_dependencies(${name} pexon-engine)
    list(APPEND extra_properties ENVIRONMENT "PEXON_ENGINE_BIN=$<TARGET_FILE:pexon-engine>")
  endif()
  if(ARG_FIXTURES)
    list(APPEND extra_properties FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(ARG_PROPERTIES)
    list(APPEND extra_properties ${ARG_PROPERTIES})
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${ARG_TEST_PREFIX}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${extra_properties}
    DISCOVERY_TIMEOUT 60)
endfunction()
include(PexonShaders)
