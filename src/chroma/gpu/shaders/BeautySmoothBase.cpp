// The beauty passes' smoothed base: a half-resolution picture of the keyed texture, each texel
// a 4 x 4 tent ([1 3 3 1] / 8 on each axis) around its 2 x 2 block.
//   texture 0: the keyed texture (RGBA8, premultiplied); texture 1: the base (RGBA16Float)
//   buffer 0:  BeautyShaderParams (not needed here)
#include <algorithm>
#include <vector>

#include "platform/gpu/ShaderBlocks.h"
#include "chroma/gpu/shaders/BeautyHalf.h"
#include "platform/gpu/soft/KernelMath.h"

using pexon::gpu::beauty::UnitToHalf;
using pexon::soft::kernel::Row;

PEXON_SOFT_SHADER_LIBRARY();

PEXON_SOFT_COMPUTE_KERNEL(CSMain) {
  const PxTextureView& keyed = args->textures[0];
  const PxTextureView& base = args->textures[1];
  if (keyed.data == nullptr || base.data == nullptr || keyed.format != kPxFormatRGBA8Unorm ||
      base.format != kPxFormatRGBA16Float || keyed.width <= 0 || keyed.height <= 0) {
    return;
  }
  const int W = keyed.width, H = keyed.height;
  const int bw = base.width, bh = base.height;
  const uint32_t yEnd = std::min<uint32_t>(rowEnd, uint32_t(bh));
  if (rowBegin >= yEnd) return;
  static constexpr float kTap[4] = {1.f / 8.f, 3.f / 8.f, 3.f / 8.f, 1.f / 8.f};
  std::vector<float> column(size_t(W) * 4);
  for (uint32_t by = rowBegin; by < yEnd; ++by) {
    // Vertical pass into one float row of the full width.
    std::fill(column.begin(), column.end(), 0.f);
    for (int t = 0; t < 4; ++t) {
      const int sy = std::clamp(2 * int(by) - 1 + t, 0, H - 1);
      const uint8_t* s = Row(keyed, sy);
      const float w = kTap[t] * (1.f / 255.f);
      for (int i = 0; i < W * 4; ++i) column[size_t(i)] += w * float(s[i]);
    }
    // Horizontal pass at every second column.
    uint16_t* d = reinterpret_cast<uint16_t*>(Row(base, int(by)));
    for (int bx = 0; bx < bw; ++bx) {
      float acc[4] = {0.f, 0.f, 0.f, 0.f};
      for (int t = 0; t < 4; ++t) {
        const int sx = std::clamp(2 * bx - 1 + t, 0, W - 1);
        for (int c = 0; c < 4; ++c) acc[c] += kTap[t] * column[size_t(4 * sx + c)];
      }
      for (int c = 0; c < 4; ++c) d[4 * bx + c] = UnitToHalf(acc[c]);
    }
  }
}
