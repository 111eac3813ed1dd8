// Converts a bi-planar 4:2:0 YCbCr frame (the hardware decoder's NV12) into a BGRA texture.
//
// Bindings: texture 0 the luma plane (one 8-bit channel), texture 1 the interleaved chroma plane
// (two 8-bit channels, half size), texture 2 the BGRA output; buffer 0 a 16-byte block whose
// first word is 1 for full-range input and 0 for video range. One thread per output pixel.
//
// Colour matrix: BT.709 (decoded video is HD material). Each output pixel takes the chroma sample
// of its 2x2 block. Integer arithmetic in 1/65536 over contiguous rows.
#include <algorithm>
#include <cstdint>

#include "composite/gpu/CompositorShaderBlocks.h"
#include "platform/gpu/soft/KernelMath.h"

using namespace pexon::soft::kernel;

PEXON_SOFT_SHADER_LIBRARY();

namespace {

using Nv12Params = pexon::gpu::Nv12ShaderParams;

struct Coefficients {
  int32_t yMul, yOffset;  // luma: (Y - yOffset) * yMul
  int32_t crR, cbG, crG, cbB;
};

// BT.709: R = Y + 1.5748 Cr, G = Y - 0.1873 Cb - 0.4681 Cr, B = Y + 1.8556 Cb, with the chroma
// scaled to full swing first for video range (255 / 224) and the luma (255 / 219).
constexpr double kRv = 1.5748, kGu = 0.187324, kGv = 0.468124, kBu = 1.8556;

constexpr int32_t Fixed(double v) { return int32_t(v * 65536.0 + (v >= 0 ? 0.5 : -0.5)); }

constexpr Coefficients kVideo{Fixed(255.0 / 219.0), 16, Fixed(kRv * 255.0 / 224.0), Fixed(kGu * 255.0 / 224.0),
                              Fixed(kGv * 255.0 / 224.0), Fixed(kBu * 255.0 / 224.0)};
constexpr Coefficients kFull{Fixed(1.0), 0, Fixed(kRv), Fixed(kGu), Fixed(kGv), Fixed(kBu)};

inline uint8_t ToByte(int32_t v) {
  v = (v + 32768) >> 16;
  return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

PEXON_SOFT_COMPUTE_KERNEL(NV12ToRGBA) {
  const PxTextureView& luma = args->textures[0];
  const PxTextureView& chroma = args->textures[1];
  const PxTextureView& out = args->textures[2];
  if (!luma.data || !chroma.data || !out.data || chroma.width <= 0 || chroma.height <= 0) return;
  const Nv12Params* params = reinterpret_cast<const Nv12Params*>(args->buffers[0].data);
  const Coefficients& k = (params && params->fullRange) ? kFull : kVideo;
  const int width = std::min({int(args->gridWidth), out.width, luma.width});
  const int height = std::min({int(args->gridHeight), out.height, luma.height});
  const uint32_t yEnd = std::min<uint32_t>(rowEnd, uint32_t(std::max(height, 0)));
  const int lastChromaX = chroma.width - 1;
  for (uint32_t y = rowBegin; y < yEnd; ++y) {
    const uint8_t* yRow = Row(luma, int(y));
    const uint8_t* cRow = Row(chroma, std::min(int(y) >> 1, chroma.height - 1));
    uint8_t* o = Row(out, int(y));
    for (int x = 0; x < width; ++x) {
      const int cx = std::min(x >> 1, lastChromaX);
      const int32_t yy = (int32_t(yRow[x]) - k.yOffset) * k.yMul;
      const int32_t cb = int32_t(cRow[2 * cx]) - 128;
      const int32_t cr = int32_t(cRow[2 * cx + 1]) - 128;
      o[4 * x + 0] = ToByte(yy + k.cbB * cb);
      o[4 * x + 1] = ToByte(yy - k.cbG * cb - k.crG * cr);
      o[4 * x + 2] = ToByte(yy + k.crR * cr);
      o[4 * x + 3] = 255;
    }
  }
}
