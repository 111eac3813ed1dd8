// The camera canvas kernel: draws the camera picture into the output texture, placed on a
// black canvas of the output size, cropped (zoom and pan) and mirrored.
//   texture 0: the camera picture (BGRA8 or RGBA8); texture 1: the output (RGBA8)
//   buffer 0:  CameraCanvasShaderParams
// Sampling is bilinear with 8-bit weights; a crop and placement equal to the output with equal
// sizes reproduces the picture exactly.
//
// Speed: where the columns map 1:1 onto source texels (straight or mirrored) and a row reads one
// source row, the row is a copy with the channel order fixed. Otherwise the resampling is
// separable: each source row a band needs is resampled horizontally once into 16-bit sums, kept
// while later output rows read it, and output rows blend two such rows; both steps are straight
// loops with AVX2 and baseline variants. The sums keep every bit, so the result is the one of
// the four-texel formula.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <immintrin.h>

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

// Copies `count` texels of a source row to the output with red and blue in RGBA order: forwards,
// or backwards from `src` when mirrored.
template <bool kBgra, bool kMirror>
[[gnu::always_inline]] inline void CopyRowBody(const uint8_t* __restrict src, uint8_t* __restrict dst, int count) {
  for (int x = 0; x < count; ++x) {
    uint32_t v;
    std::memcpy(&v, kMirror ? src - 4 * x : src + 4 * x, 4);
    if constexpr (kBgra) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    std::memcpy(dst + 4 * x, &v, 4);
  }
}

// Resamples one source row horizontally: 16-bit sums a * (256 - w) + c * w per channel, in
// output order; columns outside the placement get black with alpha 255 (as sums).
template <bool kBgra>
[[gnu::always_inline]] inline void HorizontalBody(const uint8_t* __restrict src, const Tap* __restrict taps,
                                                  uint16_t* __restrict sums, int count) {
  constexpr int r = kBgra ? 2 : 0, b = 2 - r;
  for (int x = 0; x < count; ++x) {
    const Tap t = taps[x];
    const uint8_t* a = src + 4 * t.i0;
    const uint8_t* c = src + 4 * t.i1;
    const uint32_t w1 = uint32_t(t.w) * uint32_t(t.inside), w0 = uint32_t(256 - t.w) * uint32_t(t.inside);
    uint16_t* o = sums + 4 * x;
    o[0] = uint16_t(a[r] * w0 + c[r] * w1);
    o[1] = uint16_t(a[1] * w0 + c[1] * w1);
    o[2] = uint16_t(a[b] * w0 + c[b] * w1);
    o[3] = uint16_t(t.inside ? a[3] * w0 + c[3] * w1 : 65280u);
  }
}

// Blends two rows of sums: (top * (256 - wy) + bottom * wy + 32768) >> 16.
[[gnu::always_inline]] inline void VerticalBody(const uint16_t* __restrict top, const uint16_t* __restrict bottom,
                                                uint8_t* __restrict dst, int n, uint32_t wy) {
  const uint32_t w0 = 256 - wy;
  for (int i = 0; i < n; ++i) dst[i] = uint8_t((top[i] * w0 + bottom[i] * wy + 32768u) >> 16);
}

using CopyRowFn = void (*)(const uint8_t*, uint8_t*, int);
using HorizontalFn = void (*)(const uint8_t*, const Tap*, uint16_t*, int);
using VerticalFn = void (*)(const uint16_t*, const uint16_t*, uint8_t*, int, uint32_t);

// Eight texels per step: a mirrored run is reversed in the register, red and blue swap by one
// byte shuffle; the last n % 8 texels take the plain body.
template <bool kBgra, bool kMirror>
[[gnu::target("avx2")]] void CopyRowAvx2(const uint8_t* s, uint8_t* d, int n) {
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i swapRedBlue = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                               2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    __m256i v;
    if constexpr (kMirror) {
      v = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s - 4 * (x + 7))), reverse);
    } else {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * x));
    }
    if constexpr (kBgra) v = _mm256_shuffle_epi8(v, swapRedBlue);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * x), v);
  }
  CopyRowBody<kBgra, kMirror>(kMirror ? s - 4 * x : s + 4 * x, d + 4 * x, n - x);
}
template <bool kBgra, bool kMirror>
void CopyRowBase(const uint8_t* s, uint8_t* d, int n) { CopyRowBody<kBgra, kMirror>(s, d, n); }
template <bool kBgra>
[[gnu::target("avx2")]] void HorizontalAvx2(const uint8_t* s, const Tap* t, uint16_t* o, int n) {
  HorizontalBody<kBgra>(s, t, o, n);
}
template <bool kBgra>
void HorizontalBase(const uint8_t* s, const Tap* t, uint16_t* o, int n) { HorizontalBody<kBgra>(s, t, o, n); }
[[gnu::target("avx2")]] void VerticalAvx2(const uint16_t* a, const uint16_t* b, uint8_t* d, int n, uint32_t wy) {
  VerticalBody(a, b, d, n, wy);
}
void VerticalBase(const uint16_t* a, const uint16_t* b, uint8_t* d, int n, uint32_t wy) { VerticalBody(a, b, d, n, wy); }

CopyRowFn PickCopyRow(bool avx2, bool bgra, bool mirror) {
  if (avx2) {
    if (bgra) return mirror ? &CopyRowAvx2<true, true> : &CopyRowAvx2<true, false>;
    return mirror ? &CopyRowAvx2<false, true> : &CopyRowAvx2<false, false>;
  }
  if (bgra) return mirror ? &CopyRowBase<true, true> : &CopyRowBase<true, false>;
  return mirror ? &CopyRowBase<false, true> : &CopyRowBase<false, false>;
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

  // The column taps depend on the horizontal geometry only; each band thread keeps the last set it
  // made, so a steady picture works them out once rather than once per band of every frame.
  struct ColumnKey {
    int w, sw, cropAt, cropSize, placeAt, placeSize, mirror;
    bool operator==(const ColumnKey&) const = default;
  };
  const ColumnKey key{W, sw, p.crop[0], p.crop[2], p.placement[0], p.placement[2], p.mirror == 1 ? 1 : 0};
  thread_local ColumnKey madeFor{-1, 0, 0, 0, 0, 0, 0};
  thread_local std::vector<Tap> columns;
  if (!(madeFor == key)) {
    columns.resize(static_cast<size_t>(W));
    for (int x = 0; x < W; ++x) {
      const int mx = key.mirror ? W - 1 - x : x;
      columns[size_t(x)] = MakeTap(mx, W, p.crop[0], p.crop[2], p.placement[0], p.placement[2], sw);
    }
    madeFor = key;
  }
  const bool bgra = in.format == kPxFormatBGRA8Unorm;
  const bool avx2 = pexon::soft::kernel::UseAvx2();

  // Columns that read one whole texel each, in one straight or mirrored run: rows that read one
  // source row are copies.
  const int dir = W > 1 ? columns[1].i0 - columns[0].i0 : 1;
  bool direct = dir == 1 || dir == -1;
  for (int x = 0; x < W && direct; ++x) {
    const Tap& t = columns[size_t(x)];
    direct = t.inside && t.w == 0 && t.i0 == columns[0].i0 + dir * x;
  }
  const CopyRowFn copyRow = PickCopyRow(avx2, bgra, dir < 0);

  // Horizontal sums of up to two source rows, kept while later rows of the band read them.
  std::vector<uint16_t> sums;
  int held[2] = {-1, -1};
  const HorizontalFn horizontal = avx2 ? (bgra ? &HorizontalAvx2<true> : &HorizontalAvx2<false>)
                                       : (bgra ? &HorizontalBase<true> : &HorizontalBase<false>);
  const VerticalFn vertical = avx2 ? &VerticalAvx2 : &VerticalBase;
  auto sumsOf = [&](int row) -> const uint16_t* {
    for (int i = 0; i < 2; ++i) {
      if (held[i] == row) return sums.data() + size_t(i) * size_t(W) * 4;
    }
    if (sums.empty()) sums.resize(size_t(W) * 8);
    // Replace the row that is not the other one asked for now: the older of the two.
    const int slot = held[0] < held[1] ? 0 : 1;
    held[slot] = row;
    uint16_t* dst = sums.data() + size_t(slot) * size_t(W) * 4;
    horizontal(Row(in, row), columns.data(), dst, W);
    return dst;
  };

  for (uint32_t y = rowBegin; y < yEnd; ++y) {
    uint8_t* o = Row(out, int(y));
    const Tap ty = MakeTap(int(y), H, p.crop[1], p.crop[3], p.placement[1], p.placement[3], sh);
    if (!ty.inside) {
      for (int x = 0; x < W; ++x) o[4 * x] = 0, o[4 * x + 1] = 0, o[4 * x + 2] = 0, o[4 * x + 3] = 255;
      continue;
    }
    if (direct && ty.w == 0) {
      copyRow(Row(in, ty.i0) + 4 * columns[0].i0, o, W);
      continue;
    }
    if (ty.w == 0) {
      const uint16_t* row = sumsOf(ty.i0);
      vertical(row, row, o, W * 4, 0);
      continue;
    }
    const uint16_t* top = sumsOf(ty.i0);
    const uint16_t* bottom = sumsOf(ty.i1);
    vertical(top, bottom, o, W * 4, uint32_t(ty.w));
  }
}
