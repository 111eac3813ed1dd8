// The beauty pass: smooths low-contrast detail of the keyed picture towards the half-resolution
// base, keeping edges and the keyed alpha.
//   texture 0: the keyed texture (RGBA8, premultiplied); texture 1: the base (RGBA16Float);
//   texture 2: the beauty texture (RGBA8, premultiplied); buffer 0: BeautyShaderParams
// Per pixel: b = the base sampled bilinearly at the pixel; w = strength * 0.75 *
// clamp(1 - |luma(k) - luma(b)| / 0.08, 0, 1); colour = k + (b - k) * w, at most the alpha.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/gpu/ShaderBlocks.h"
#include "chroma/gpu/shaders/BeautyHalf.h"
#include "platform/gpu/soft/KernelMath.h"

using pexon::gpu::BeautyShaderParams;
using pexon::gpu::beauty::HalfToUnit;
using pexon::soft::kernel::Row;

PEXON_SOFT_SHADER_LIBRARY();

PEXON_SOFT_COMPUTE_KERNEL(CSMain) {
  const PxTextureView& keyed = args->textures[0];
  const PxTextureView& base = args->textures[1];
  const PxTextureView& out = args->textures[2];
  if (keyed.data == nullptr || base.data == nullptr || out.data == nullptr ||
      args->buffers[0].data == nullptr || args->buffers[0].length < sizeof(BeautyShaderParams) ||
      keyed.format != kPxFormatRGBA8Unorm || base.format != kPxFormatRGBA16Float ||
      out.format != kPxFormatRGBA8Unorm || base.width <= 0 || base.height <= 0) {
    return;
  }
  BeautyShaderParams p;
  std::memcpy(&p, args->buffers[0].data, sizeof p);
  const int W = std::min(keyed.width, out.width), H = std::min(keyed.height, out.height);
  const int bw = base.width, bh = base.height;
  const uint32_t yEnd = std::min<uint32_t>(rowEnd, uint32_t(std::max(H, 0)));
  if (W <= 0 || rowBegin >= yEnd) return;
  const float amount = std::clamp(p.strength, 0.f, 1.f) * 0.75f;

  // Column taps into the base: x0, x1 and the weight of x1.
  std::vector<int> x0s(static_cast<size_t>(W)), x1s(static_cast<size_t>(W));
  std::vector<float> wxs(static_cast<size_t>(W));
  for (int x = 0; x < W; ++x) {
    const float fx = std::clamp((float(x) + 0.5f) * 0.5f - 0.5f, 0.f, float(bw - 1));
    x0s[size_t(x)] = int(fx);
    x1s[size_t(x)] = std::min(int(fx) + 1, bw - 1);
    wxs[size_t(x)] = fx - float(int(fx));
  }
  std::vector<float> baseRow(size_t(bw) * 4);
  for (uint32_t y = rowBegin; y < yEnd; ++y) {
    const float fy = std::clamp((float(y) + 0.5f) * 0.5f - 0.5f, 0.f, float(bh - 1));
    const int y0 = int(fy), y1 = std::min(int(fy) + 1, bh - 1);
    const float wy = fy - float(y0);
    const uint16_t* b0 = reinterpret_cast<const uint16_t*>(Row(base, y0));
    const uint16_t* b1 = reinterpret_cast<const uint16_t*>(Row(base, y1));
    for (int i = 0; i < bw * 4; ++i) {
      baseRow[size_t(i)] = (HalfToUnit(b0[i]) * (1.f - wy) + HalfToUnit(b1[i]) * wy) * 255.f;
    }
    const uint8_t* k = Row(keyed, int(y));
    uint8_t* d = Row(out, int(y));
    for (int x = 0; x < W; ++x) {
      const float* c0 = &baseRow[size_t(4 * x0s[size_t(x)])];
      const float* c1 = &baseRow[size_t(4 * x1s[size_t(x)])];
      const float wx = wxs[size_t(x)];
      float b[3];
      for (int c = 0; c < 3; ++c) b[c] = c0[c] + (c1[c] - c0[c]) * wx;
      const float kr = k[4 * x], kg = k[4 * x + 1], kb = k[4 * x + 2], ka = k[4 * x + 3];
      const float diff = (0.2126f * (kr - b[0]) + 0.7152f * (kg - b[1]) + 0.0722f * (kb - b[2])) * (1.f / 255.f);
      const float w = amount * std::clamp(1.f - std::abs(diff) * (1.f / 0.08f), 0.f, 1.f);
      const float r = std::min(kr + (b[0] - kr) * w, ka);
      const float g = std::min(kg + (b[1] - kg) * w, ka);
      const float bl = std::min(kb + (b[2] - kb) * w, ka);
      d[4 * x] = uint8_t(std::max(r, 0.f) + 0.5f);
      d[4 * x + 1] = uint8_t(std::max(g, 0.f) + 0.5f);
      d[4 * x + 2] = uint8_t(std::max(bl, 0.f) + 0.5f);
      d[4 * x + 3] = uint8_t(ka);
    }
  }
}
