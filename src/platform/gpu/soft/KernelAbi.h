#pragma once
// The binary interface between the soft GPU runtime and the kernels of a shader library.
//
// A shader library is a shared object named "<Name>.metallib". It exports the marker
// `pexon_soft_library_abi` and one entry point per function:
//   compute kernels    pxk_compute_<Function>(const PxComputeArgs*, uint32_t rowBegin, uint32_t rowEnd)
//   vertex functions   pxk_vertex_<Function>(const PxRenderArgs*, uint32_t vertex, uint32_t instance, PxVertexOut*)
//   fragment functions pxk_fragment_<Function>(const PxRenderArgs*, const PxFragmentSpan*)
// Use the PEXON_SOFT_* macros below; they spell the names and the linkage.
//
// A compute dispatch covers a grid of gridWidth x gridHeight x gridDepth threads. The runtime
// cuts the grid's rows into bands and runs the kernel once per band, bands in parallel on its
// own thread pool; a kernel loops over x in [0, gridWidth), y in [rowBegin, rowEnd) and z in
// [0, gridDepth) and must leave threads outside its output alone (grids are rounded up to whole
// threadgroups by dispatchThreadgroups). Bands never share a row, so writes to the thread's own
// pixel need no synchronisation; there is no threadgroup memory and no barrier.
//
// This header is plain C++ with no dependency, so a library links nothing of the engine.
#include <cstdint>

extern "C" {

enum : uint32_t { kPxAbiVersion = 1 };
enum : uint32_t { kPxMaxBuffers = 16, kPxMaxTextures = 16, kPxMaxSamplers = 8, kPxMaxVaryings = 8 };

// Pixel formats as the runtime numbers them (PixelFormat in SoftGpu.h uses the same values).
enum : uint32_t {
  kPxFormatInvalid = 0,
  kPxFormatR8Unorm = 1,
  kPxFormatRG8Unorm = 2,
  kPxFormatRGBA8Unorm = 3,
  kPxFormatBGRA8Unorm = 4,
  kPxFormatR16Float = 5,
  kPxFormatRG16Float = 6,
  kPxFormatRGBA16Float = 7,
  kPxFormatR32Float = 8,
  kPxFormatRGBA32Float = 9,
};

enum : uint32_t { kPxFilterNearest = 0, kPxFilterLinear = 1 };
enum : uint32_t { kPxAddressClampToEdge = 0, kPxAddressRepeat = 1, kPxAddressClampToZero = 2 };

// A bound buffer or a block of bytes set with setBytes. Null data means nothing is bound.
struct PxBufferView {
  uint8_t* data;
  uint64_t length;
};

// A bound texture: rows of bytesPerRow bytes, row 0 at the top. Null data means nothing is bound.
struct PxTextureView {
  uint8_t* data;
  int32_t width;
  int32_t height;
  int64_t bytesPerRow;
  uint32_t format;
  uint32_t reserved;
};

struct PxSamplerView {
  uint32_t minFilter;
  uint32_t magFilter;
  uint32_t addressS;
  uint32_t addressT;
};

struct PxComputeArgs {
  uint32_t abiVersion;
  uint32_t gridWidth, gridHeight, gridDepth;
  uint32_t groupWidth, groupHeight, groupDepth;
  PxBufferView buffers[kPxMaxBuffers];
  PxTextureView textures[kPxMaxTextures];
  PxSamplerView samplers[kPxMaxSamplers];
};

struct PxRenderArgs {
  uint32_t abiVersion;
  int32_t targetWidth, targetHeight;
  PxBufferView vertexBuffers[kPxMaxBuffers];
  PxBufferView fragmentBuffers[kPxMaxBuffers];
  PxTextureView fragmentTextures[kPxMaxTextures];
  PxSamplerView fragmentSamplers[kPxMaxSamplers];
};

// What a vertex function writes for one vertex: the clip-space position (x, y in -1..1, y up)
// and up to kPxMaxVaryings values, interpolated linearly in screen space for the fragments.
struct PxVertexOut {
  float position[4];
  float varyings[kPxMaxVaryings];
};

// A run of fragments on one row, x in [x0, x1). The varyings at the centre of pixel x are
// v0[i] + (x - x0) * dvdx[i]. The fragment function writes straight RGBA floats (0..1) for each
// pixel of the run into out[4 * (x - x0) + c].
struct PxFragmentSpan {
  int32_t y, x0, x1;
  float v0[kPxMaxVaryings];
  float dvdx[kPxMaxVaryings];
  float* out;
};

typedef void (*PxComputeFn)(const PxComputeArgs* args, uint32_t rowBegin, uint32_t rowEnd);
typedef void (*PxVertexFn)(const PxRenderArgs* args, uint32_t vertex, uint32_t instance, PxVertexOut* out);
typedef void (*PxFragmentFn)(const PxRenderArgs* args, const PxFragmentSpan* span);

}  // extern "C"

#define PEXON_SOFT_EXPORT extern "C" __attribute__((visibility("default")))

// Marks a shared object as a shader library; once per library.
#define PEXON_SOFT_SHADER_LIBRARY() PEXON_SOFT_EXPORT const uint32_t pexon_soft_library_abi = kPxAbiVersion

#define PEXON_SOFT_COMPUTE_KERNEL(Name) \
  PEXON_SOFT_EXPORT void pxk_compute_##Name(const PxComputeArgs* args, uint32_t rowBegin, uint32_t rowEnd)
#define PEXON_SOFT_VERTEX_FUNCTION(Name)                                                  \
  PEXON_SOFT_EXPORT void pxk_vertex_##Name(const PxRenderArgs* args, uint32_t vertexId, \
                                           uint32_t instanceId, PxVertexOut* out)
#define PEXON_SOFT_FRAGMENT_FUNCTION(Name) \
  PEXON_SOFT_EXPORT void pxk_fragment_##Name(const PxRenderArgs* args, const PxFragmentSpan* span)
