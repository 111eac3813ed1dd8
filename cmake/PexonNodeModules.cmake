# Node-API modules: `pexon_node_module(NAME SOURCES ... [DEPS ...])` builds the MODULE target
# NAME.node (file NAME.node, no prefix) against the installed Node.js headers and node-addon-api
# from node_modules (pinned by package-lock.json), Node-API version 8, with node-addon-api's C++
# exceptions and hidden symbols except the module's registration.
#
#   pexon_node_test(NAME SCRIPT file.test.mjs ENV VAR=value ...)  a `node --test` run under CTest

find_program(PEXON_NODE_EXECUTABLE node REQUIRED)
get_filename_component(_pexon_node_bin "${PEXON_NODE_EXECUTABLE}" REALPATH)
get_filename_component(_pexon_node_prefix "${_pexon_node_bin}" DIRECTORY)
get_filename_component(_pexon_node_prefix "${_pexon_node_prefix}" DIRECTORY)
find_path(PEXON_NODE_INCLUDE_DIR node_api.h
  HINTS ${_pexon_node_prefix}/include/node /usr/include/node /usr/local/include/node
  NO_DEFAULT_PATH REQUIRED)
find_path(PEXON_NODE_ADDON_API_DIR napi.h HINTS ${CMAKE_SOURCE_DIR}/node_modules/node-addon-api
  NO_DEFAULT_PATH REQUIRED)

function(pexon_node_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target ${name}.node)
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".node"
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${PEXON_SRC_DIR} ${CMAKE_CURRENT_SOURCE_DIR}
    ${PEXON_NODE_INCLUDE_DIR} ${PEXON_NODE_ADDON_API_DIR})
  target_compile_definitions(${target} PRIVATE NAPI_VERSION=8 NAPI_CPP_EXCEPTIONS
    NODE_ADDON_API_DISABLE_DEPRECATED BUILDING_NODE_EXTENSION)
  target_compile_options(${target} PRIVATE -fexceptions)
  # Node resolves the napi_* symbols at load time; the static libraries' symbols stay inside.
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  pexon_warnings(${target})
endfunction()

# In a sanitizer build a module leaves the sanitizer's symbols to the program that loads it; Node
# is not built with one, so its tests load the runtime first. Node's own allocations are
# not ours to judge, so leak checking is off there.
if(PEXON_SANITIZE STREQUAL "address")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_pexon_asan_runtime_name libclang_rt.asan-x86_64.so)
  else()
    set(_pexon_asan_runtime_name libasan.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_pexon_asan_runtime_name}
    OUTPUT_VARIABLE PEXON_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(PEXON_NODE_SANITIZER_ENV "LD_PRELOAD=${PEXON_ASAN_RUNTIME}" "ASAN_OPTIONS=detect_leaks=0")
  set(PEXON_NODE_PRELOAD_RUNTIME ${PEXON_ASAN_RUNTIME})
elseif(PEXON_SANITIZE STREQUAL "thread")
  # The thread-sanitizer runtime cannot be loaded with a module: it must be in the program from
  # its start. The suppressions file names what of Node's own it cannot judge.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
    OUTPUT_VARIABLE PEXON_TSAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(PEXON_NODE_SANITIZER_ENV "LD_PRELOAD=${PEXON_TSAN_RUNTIME}")
  set(PEXON_NODE_PRELOAD_RUNTIME ${PEXON_TSAN_RUNTIME})
else()
  set(PEXON_NODE_SANITIZER_ENV "")
  set(PEXON_NODE_PRELOAD_RUNTIME "")
endif()

function(pexon_node_test name)
  cmake_parse_arguments(ARG "" "SCRIPT" "ENV;DEPENDS" ${ARGN})
  add_test(NAME ${name} COMMAND ${PEXON_NODE_EXECUTABLE} --test ${ARG_SCRIPT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(environment ${ARG_ENV} ${PEXON_NODE_SANITIZER_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 300)
endfunction()
