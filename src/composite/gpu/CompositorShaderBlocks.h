#pragma once
// The parameter blocks the compositor hands to its kernels (the blend kernel and the NV12
// conversion), byte for byte (little-endian, set with setBytes at buffer index 0). Plain and
// dependency-free: the compositor and its shader libraries both include it.
#include <cstddef>
#include <cstdint>

namespace pexon::gpu {

// The blend kernel's parameter block.
struct BlendShaderParams {
  int32_t x, y, width, height;  // the destination rectangle on the output
  int32_t outWidth, outHeight;
  float opacity;
  uint32_t first;               // 1: the first pass (the canvas so far is not read)
  float srcLeft, srcTop, srcRight, srcBottom;  // normalised; srcLeft > srcRight mirrors
  float cornerRadius;
  uint32_t opaque;
  uint32_t firstRow;            // the grid's row 0 is this output row
  uint32_t reserved;
};
static_assert(sizeof(BlendShaderParams) == 64, "the blend parameter block is 64 bytes");
static_assert(offsetof(BlendShaderParams, opacity) == 24);
static_assert(offsetof(BlendShaderParams, srcLeft) == 32);
static_assert(offsetof(BlendShaderParams, firstRow) == 56);

// The NV12 conversion kernel's parameter block.
struct Nv12ShaderParams {
  uint32_t fullRange;           // 1: full-range luma and chroma, 0: video range
  uint32_t reserved[3];
};
static_assert(sizeof(Nv12ShaderParams) == 16, "the NV12 parameter block is 16 bytes");

}  // namespace pexon::gpu
