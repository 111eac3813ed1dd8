// The camera canvas kernel: draws the camera picture into the output texture, placed on a
// black canvas of the output size, cropped (zoom and pan) and mirrored.
//   texture 0: the camera picture (BGRA8 or RGBA8); texture 1: the output (RGBA8)
//   buffer 0:  CameraCanvasShaderParams
// Sampling is bilinear with 8-bit weights; a crop and placement equal to the output with equal
// sizes reproduces the picture exactly.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/gpu/ShaderBlocks.h"
#include "platform/gpu/soft/KernelMath.h"

using pexon::gpu::CameraCanvasShaderParams;
using pexon::soft::kernel::Row;

PEXON_SOFT_SHADER_LIBRARY();

namespace {

// Where one output column or row reads the source: two neighbours and the weight of the second
// (0..256), or outside the placement (the canvas is black there).
struct Tap {
  int32_t i0;
  int32_t i1;
  int32_t w;
  int32_t inside;
};

// The output index `o` of `outSize` lies in the crop of the canvas; the canvas point falls in the
// placement [placeAt, placeAt + placeSize), which spans `sourceSize` source pixels.
Tap MakeTap(int o, int outSize, int cropAt, int cropSize, int placeAt, int placeSize, int sourceSize) {
  Tap tap{0, 0, 0, 0};
  const double canvas = cropAt + (o + 0.5) * double(cropSize) / double(outSize);
  if (canvas < placeAt || canvas >= double(placeAt) + placeSize) return tap;
  double s = (canvas - placeAt) * double(sourceSize) / double(placeSize) - 0.5;
  s = std::clamp(s, 0.0, double(sourceSize - 1));
  const int i0 = int(s);
  int w = int(std::lround((s - i0) * 256.0));
  tap.i0 = i0;
  tap.i1 = std::min(i0 + 1, sourceSize - 1);
  if (w >= 256) tap.i0 = tap.i1, w = 0;
  tap.w = w;
  tap.inside = 1;
  return tap;
}

}  // namespace

PEXON_SOFT_COMPUTE_KERNEL(CSMain) {
  const PxTextureView& in = args->textures[0];
  const PxTextureView& out = args->textures[1];
  if (in.data == nullptr || out.data == nullptr || args->buffers[0].data == nullptr ||
      args->buffers[0].length < sizeof(CameraCanvasShaderParams)) {
    return;
  }
  if (out.format != kPxFormatRGBA8Unorm ||
      (in.format != kPxFormatBGRA8Unorm && in.format != kPxFormatRGBA8Unorm)) {
    return;
  }
  CameraCanvasShaderParams p;
  std::memcpy(&p, args->buffers[0].data, sizeof p);
  // This canvas takes 4-byte pictures only; the YUV kinds are never fed to it.
  if (p.sourceKind != 0) return;
  const int W = std::min<int>(p.outputSize[0], out.width);
  const int H = std::min<int>(p.outputSize[1], out.height);
  const int sw = std::min<int>(p.sourceSize[0], in.width);
  const int sh = std::min<int>(p.sourceSize[1], in.height);
  if (W <= 0 || H <= 0 || sw <= 0 || sh <= 0 || p.crop[2] <= 0 || p.crop[3] <= 0 ||
      p.placement[2] <= 0 || p.placement[3] <= 0) {
    return;
  }
  const uint32_t yEnd = std::min<uint32_t>(rowEnd, uint32_t(H));
  if (rowBegin >= yEnd) return;

  std::vector<Tap> columns(static_cast<size_t>(W));
  for (int x = 0; x < W; ++x) {
    const int mx = p.mirror == 1 ? W - 1 - x : x;
    columns[size_t(x)] = MakeTap(mx, W, p.crop[0], p.crop[2], p.placement[0], p.placement[2], sw);
  }
  // Byte positions of red, green and blue in the source texel.
  const int r = in.format == kPxFormatBGRA8Unorm ? 2 : 0;
  const int b = 2 - r;

  for (uint32_t y = rowBegin; y < yEnd; ++y) {
    uint8_t* o = Row(out, int(y));
    const Tap ty = MakeTap(int(y), H, p.crop[1], p.crop[3], p.placement[1], p.placement[3], sh);
    if (!ty.inside) {
      for (int x = 0; x < W; ++x) o[4 * x] = 0, o[4 * x + 1] = 0, o[4 * x + 2] = 0, o[4 * x + 3] = 255;
      continue;
    }
    const uint8_t* s0 = Row(in, ty.i0);
    const uint8_t* s1 = Row(in, ty.i1);
    const int wy = ty.w;
    for (int x = 0; x < W; ++x) {
      const Tap& tx = columns[size_t(x)];
      uint8_t* d = o + 4 * x;
      if (!tx.inside) {
        d[0] = 0, d[1] = 0, d[2] = 0, d[3] = 255;
        continue;
      }
      const uint8_t* a = s0 + 4 * tx.i0;
      const uint8_t* c = s0 + 4 * tx.i1;
      const uint8_t* e = s1 + 4 * tx.i0;
      const uint8_t* f = s1 + 4 * tx.i1;
      const int wx = tx.w;
      int v[4];
      for (int k = 0; k < 4; ++k) {
        const int top = a[k] * (256 - wx) + c[k] * wx;
        const int bottom = e[k] * (256 - wx) + f[k] * wx;
        v[k] = (top * (256 - wy) + bottom * wy + 32768) >> 16;
      }
      d[0] = uint8_t(v[r]), d[1] = uint8_t(v[1]), d[2] = uint8_t(v[b]), d[3] = uint8_t(v[3]);
    }
  }
}
