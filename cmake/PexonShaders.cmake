# Shader libraries: one shared object per library, named "<Name>.metallib", holding the kernels
# of one GPU component. They are built beside the engine executable, where the GPU device looks
# for them.
#
#   pexon_shader_library(Name SOURCES ... [OUTPUT_DIRECTORY dir])
#
# The sources include only "platform/gpu/soft/KernelAbi.h" / "KernelMath.h" and link nothing
# of the engine.

set(PEXON_SHADER_DIR ${CMAKE_BINARY_DIR}/src/main CACHE INTERNAL "where shader libraries are built")

function(pexon_shader_library name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${PEXON_SHADER_DIR})
  endif()
  set(target pexon_shaders_${name})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name} PREFIX "" SUFFIX ".metallib"
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${PEXON_SRC_DIR})
  # Kernels are hot loops: optimise them whatever the build type, and let the compiler vectorise
  # (no errno and no floating-point traps, so clamps before a square root are if-converted).
  target_compile_options(${target} PRIVATE -O3 -fno-math-errno -fno-trapping-math -ffp-contract=fast)
  # Every symbol a module needs must be resolved at link time; a sanitizer build leaves its
  # runtime's symbols to the loading program, so the check is off there.
  if(NOT PEXON_SANITIZE STREQUAL "address")
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  pexon_warnings(${target})
endfunction()
