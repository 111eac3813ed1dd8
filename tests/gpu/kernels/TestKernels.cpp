// Kernels the GPU tests run on the soft GPU.
#include <stdexcept>

#include "platform/gpu/soft/KernelMath.h"

using namespace pexon::soft::kernel;

PEXON_SOFT_SHADER_LIBRARY();

// Fills texture 0 with the RGBA floats of buffer 0; threads outside the texture do nothing.
PEXON_SOFT_COMPUTE_KERNEL(Fill) {
  const PxTextureView& out = args->textures[0];
  const float* color = reinterpret_cast<const float*>(args->buffers[0].data);
  for (uint32_t y = rowBegin; y < rowEnd; ++y) {
    if (int(y) >= out.height) continue;
    for (uint32_t x = 0; x < args->gridWidth && int(x) < out.width; ++x) WriteTexel(out, int(x), int(y), color);
  }
}

// Writes texel (x, y) = (x, y, grid width, grid height) as bytes into RGBA8 texture 0, without
// bounds checks: the test grid matches the texture.
PEXON_SOFT_COMPUTE_KERNEL(Coordinates) {
  const PxTextureView& out = args->textures[0];
  for (uint32_t y = rowBegin; y < rowEnd; ++y) {
    uint8_t* row = Row(out, int(y));
    for (uint32_t x = 0; x < args->gridWidth; ++x) {
      row[4 * x] = uint8_t(x), row[4 * x + 1] = uint8_t(y);
      row[4 * x + 2] = uint8_t(args->gridWidth), row[4 * x + 3] = uint8_t(args->gridHeight);
    }
  }
}

PEXON_SOFT_COMPUTE_KERNEL(Fail) { throw std::runtime_error("kernel failed on purpose"); }

// A triangle that covers the whole target; varyings 0 and 1 carry u, v (0..1, v down).
PEXON_SOFT_VERTEX_FUNCTION(vs_cover) {
  static const float pos[3][2] = {{-1.f, 1.f}, {3.f, 1.f}, {-1.f, -3.f}};
  static const float uv[3][2] = {{0.f, 0.f}, {2.f, 0.f}, {0.f, 2.f}};
  out->position[0] = pos[vertexId % 3][0];
  out->position[1] = pos[vertexId % 3][1];
  out->position[2] = 0.f;
  out->position[3] = 1.f;
  out->varyings[0] = uv[vertexId % 3][0];
  out->varyings[1] = uv[vertexId % 3][1];
}

// Writes (u, v, bytes[0] as float, 1).
PEXON_SOFT_FRAGMENT_FUNCTION(fs_uv) {
  const float blue = args->fragmentBuffers[0].data ? *reinterpret_cast<const float*>(args->fragmentBuffers[0].data) : 0.f;
  for (int x = span->x0; x < span->x1; ++x) {
    float* o = span->out + 4 * (x - span->x0);
    o[0] = span->v0[0] + float(x - span->x0) * span->dvdx[0];
    o[1] = span->v0[1] + float(x - span->x0) * span->dvdx[1];
    o[2] = blue;
    o[3] = 1.f;
  }
}

// Row-local stamp for the band tests: grid row y is row `firstRow + y` of RGBA8 texture 0, whose
// first byte of each texel becomes byte * 3 + tag (the result depends on the order of the stamps
// on a row). Each call appends its tag to the log in buffer 1 (a count, then the tags).
PEXON_SOFT_COMPUTE_KERNEL(Stamp) {
  const uint32_t* p = reinterpret_cast<const uint32_t*>(args->buffers[0].data);
  const uint32_t firstRow = p[0], tag = p[1];
  const PxTextureView& out = args->textures[0];
  auto* log = reinterpret_cast<uint32_t*>(args->buffers[1].data);
  const uint32_t slot = __atomic_fetch_add(&log[0], 1u, __ATOMIC_RELAXED);
  if ((slot + 2) * sizeof(uint32_t) <= args->buffers[1].length) log[1 + slot] = tag;
  for (uint32_t y = rowBegin; y < rowEnd; ++y) {
    if (int(firstRow + y) >= out.height) continue;
    uint8_t* row = Row(out, int(firstRow + y));
    for (uint32_t x = 0; x < args->gridWidth && int(x) < out.width; ++x) row[4 * x] = uint8_t(row[4 * x] * 3 + tag);
  }
}
