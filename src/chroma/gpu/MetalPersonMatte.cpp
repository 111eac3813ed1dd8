/*
 * Load never builds a matte: it sets the error and returns null.
 */
#include "chroma/gpu/MetalPersonMatte.h"

std::unique_ptr<IPersonMatte> MetalPersonMatte::Load(mtl::Device*, mtl::CommandQueue*, std::string& error) {
  error = "Virtual Green Screen needs a Mac with Apple silicon";
  return nullptr;
}
