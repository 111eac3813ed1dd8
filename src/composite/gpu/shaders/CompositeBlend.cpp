// The compositor's blend kernel: draws one layer over the canvas so far into the other canvas.
//
// Bindings: texture 0 the canvas so far (RGBA8; not read on a first pass; it may be the output
// texture itself, blended over in place), texture 1 the layer
// (sampled as red, green, blue, alpha), texture 2 the output canvas (RGBA8), sampler 0 the
// compositor's sampler (linear, clamped), buffer 0 the 64-byte parameter block below. The grid is
// the output size rounded up to whole 16x16 groups, or, in place, the layer's rows from row
// `firstRow` on; threads outside the output do nothing.
//
// Per output pixel: outside the destination rectangle, or more than half a pixel outside its
// rounded corners, the canvas value stays. Inside, the layer is resampled bilinearly (pixel
// centres onto pixel centres, source rectangle in normalised coordinates, srcLeft > srcRight
// mirrors) and drawn premultiplied: weight = opacity x alpha (x 1 when opaque); with a weight of
// 1 the output is the layer's colour with alpha 1, otherwise
//   colour = layer x opacity + canvas x (1 - weight), alpha = weight + canvas alpha x (1 - weight).
//
// Speed: a layer drawn one texel per pixel (the usual case: pictures are prepared at their layer's
// size) takes an integer path over contiguous rows; scaled layers are resampled separably (the two
// rows mixed first, then the columns from per-band tables) in float. Drawn over the output canvas
// itself (the compositor's passes after the first), the kernel touches only the layer's pixels;
// over another canvas, rows outside the layer are copied whole. An opaque layer at full opacity over the
// whole output replaces the canvas without reading it; a layer replacing it at full opacity in
// RGBA order, straight and keeping its alpha, is copied row by row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "composite/gpu/CompositorShaderBlocks.h"
#include "platform/gpu/soft/KernelMath.h"

using namespace pexon::soft::kernel;

PEXON_SOFT_SHADER_LIBRARY();

namespace {

using BlendParams = pexon::gpu::BlendShaderParams;

// One axis of the mapping from output pixels onto layer texels: texel coordinate
// f(i) = origin + step * i for the i-th pixel of the clipped span.
struct AxisMap {
  double origin = 0;
  double step = 0;
};

AxisMap MapAxis(int destStart, int destSize, float srcA, float srcB, int texSize, int firstPixel) {
  // Pixel centre p + 0.5 maps to u = srcA + (p + 0.5 - destStart) / destSize * (srcB - srcA);
  // the texel coordinate is u * texSize - 0.5.
  AxisMap m;
  m.step = double(srcB - srcA) * texSize / destSize;
  m.origin = (double(srcA) + (firstPixel + 0.5 - destStart) / destSize * double(srcB - srcA)) * texSize - 0.5;
  return m;
}

// True when the mapping hits whole texels only, one per pixel (straight or mirrored).
bool Exact(const AxisMap& m) {
  const double step = std::fabs(m.step);
  return std::fabs(step - 1.0) < 1e-6 && std::fabs(m.origin - std::round(m.origin)) < 1e-4;
}

// The horizontal part [x0, x1) of row y that lies inside the rounded rectangle, within [cx0, cx1).
// A pixel is outside when its centre lies more than half a pixel outside the rounded corners.
void RoundedSpan(const BlendParams& p, float radius, int y, int cx0, int cx1, int& x0, int& x1) {
  x0 = cx0, x1 = cx1;
  if (radius <= 0.f) return;
  const float left = float(p.x), top = float(p.y);
  const float right = float(p.x + p.width), bottom = float(p.y + p.height);
  const float py = float(y) + 0.5f;
  const float cy = std::min(std::max(py, top + radius), bottom - radius);
  const float dy = py - cy;
  if (dy == 0.f) return;
  const float limit = (radius + 0.5f) * (radius + 0.5f);
  auto outside = [&](int x) {
    const float px = float(x) + 0.5f;
    const float cx = std::min(std::max(px, left + radius), right - radius);
    const float dx = px - cx;
    return dx * dx + dy * dy > limit;
  };
  while (x0 < x1 && outside(x0)) ++x0;
  while (x1 > x0 && outside(x1 - 1)) --x1;
}

// The integer blend of one pass in 1/65536: the layer's colour times `o16` (the opacity) plus the
// canvas times 65536 - w, where w is the layer's weight (o16 x alpha / 255, or o16 when opaque).
// With an opacity of 1 and alpha 255 the canvas share is 0 and the layer's colour is taken whole,
// which is the rule for a weight of 1. No tables and no branches, so the loop vectorises.
inline uint32_t Store(uint32_t v) {
  v = (v + 32768u) >> 16;
  return v > 255u ? 255u : v;
}

// `alphaScale` is round(o16 x 32768 / 255), so that w = (alpha x alphaScale + 16384) >> 15 stays
// inside 32 bits.
// GCC builds an AVX2 copy of each row function beside the default one and picks at load time;
// clang does not take target_clones on function templates, and builds the default only.
#if defined(__clang__)
#define PEXON_ROW_CLONES
#else
#define PEXON_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// How a row pass meets the canvas: drawn onto nothing (the first pass, or a layer that replaces
// the canvas), over a canvas read from another texture, or over the output canvas itself.
enum RowMode : int { kOntoNothing = 0, kOverOther = 1, kOverInPlace = 2 };

template <int kMode, bool kBgra, bool kOpaque, bool kMirror>
PEXON_ROW_CLONES void BlendExactRow(const uint8_t* __restrict src, const uint8_t* __restrict in,
                                    uint8_t* __restrict out, int count, uint32_t o16, uint32_t alphaScale) {
  // Texels are read and written as whole 32-bit words (byte i is bits 8i..8i+7): the channels
  // come apart with shifts and masks, so the loop vectorises without byte shuffles. In place the
  // canvas is read from the output word the pass then writes.
  constexpr int rs = kBgra ? 16 : 0, bs = 16 - rs;
  const uint8_t* __restrict canvas = kMode == kOverInPlace ? out : in;
  for (int i = 0; i < count; ++i) {
    uint32_t lv;
    std::memcpy(&lv, kMirror ? src - 4 * i : src + 4 * i, 4);
    const uint32_t lr = (lv >> rs) & 0xFFu, lg = (lv >> 8) & 0xFFu, lb = (lv >> bs) & 0xFFu, a = lv >> 24;
    const uint32_t w = kOpaque ? o16 : (a * alphaScale + 16384u) >> 15;
    const uint32_t cm = 65536u - w;
    uint32_t o;
    if constexpr (kMode == kOntoNothing) {
      o = Store(lr * o16) | Store(lg * o16) << 8 | Store(lb * o16) << 16 | Store(w * 255u) << 24;
    } else {
      uint32_t cv;
      std::memcpy(&cv, canvas + 4 * i, 4);
      o = Store(lr * o16 + (cv & 0xFFu) * cm) | Store(lg * o16 + ((cv >> 8) & 0xFFu) * cm) << 8 |
          Store(lb * o16 + ((cv >> 16) & 0xFFu) * cm) << 16 | Store(w * 255u + (cv >> 24) * cm) << 24;
    }
    std::memcpy(out + 4 * i, &o, 4);
  }
}

using ExactRowFn = void (*)(const uint8_t*, const uint8_t*, uint8_t*, int, uint32_t, uint32_t);

template <int kMode, bool kBgra, bool kOpaque>
ExactRowFn PickMirror(bool mirror) {
  return mirror ? &BlendExactRow<kMode, kBgra, kOpaque, true> : &BlendExactRow<kMode, kBgra, kOpaque, false>;
}

template <int kMode, bool kBgra>
ExactRowFn PickOpaque(bool opaque, bool mirror) {
  return opaque ? PickMirror<kMode, kBgra, true>(mirror) : PickMirror<kMode, kBgra, false>(mirror);
}

template <int kMode>
ExactRowFn PickFormat(bool bgra, bool opaque, bool mirror) {
  return bgra ? PickOpaque<kMode, true>(opaque, mirror) : PickOpaque<kMode, false>(opaque, mirror);
}

ExactRowFn PickExactRow(RowMode mode, bool bgra, bool opaque, bool mirror) {
  switch (mode) {
    case kOntoNothing:
      return PickFormat<kOntoNothing>(bgra, opaque, mirror);
    case kOverOther:
      return PickFormat<kOverOther>(bgra, opaque, mirror);
    default:
      return PickFormat<kOverInPlace>(bgra, opaque, mirror);
  }
}

struct Column {
  int x0, x1;  // texel columns
  float ax;    // weight of x1
};

inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void StoreWord(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Two layer rows mixed as top + (bottom - top) x ay, byte values scaled to 0..1.
PEXON_ROW_CLONES void MixRows(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                              float* __restrict mixed, int count, float ay) {
  constexpr float k255 = 1.f / 255.f;
  for (int i = 0; i < count; ++i) {
    const float t = float(top[i]) * k255, b = float(bottom[i]) * k255;
    mixed[i] = t + (b - t) * ay;
  }
}

// One span of a scaled layer: each pixel mixes its two mixed columns (channels in the layer's byte
// order, swapped for BGRA) and blends like the exact rows, in float: weight = opacity x alpha (or
// the opacity when opaque); with a weight of 1 the layer's colour with alpha 1, otherwise
// colour x opacity + canvas x (1 - weight), alpha weight + canvas alpha x (1 - weight).
void BlendScaledRow(const float* mixed, const Column* columns, int colLo, const uint8_t* in, uint8_t* out,
                    int count, float opacity, bool opaque, bool bgra) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.f), half = _mm_set1_ps(0.5f);
  const __m128 c255 = _mm_set1_ps(255.f), k255 = _mm_set1_ps(1.f / 255.f), op = _mm_set1_ps(opacity);
  const __m128 lane3 = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
  for (int i = 0; i < count; ++i) {
    const Column& c = columns[i];
    const __m128 v0 = _mm_loadu_ps(mixed + 4 * (c.x0 - colLo));
    const __m128 v1 = _mm_loadu_ps(mixed + 4 * (c.x1 - colLo));
    __m128 s = _mm_add_ps(v0, _mm_mul_ps(_mm_sub_ps(v1, v0), _mm_set1_ps(c.ax)));
    if (bgra) s = _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 0, 1, 2));
    const __m128 weight = opaque ? op : _mm_mul_ps(op, _mm_shuffle_ps(s, s, _MM_SHUFFLE(3, 3, 3, 3)));
    __m128 k = zero;
    if (in != nullptr) {
      const __m128i bytes = _mm_cvtsi32_si128(int(LoadWord(in + 4 * i)));
      const __m128i words = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
      k = _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(words, _mm_setzero_si128())), k255);
    }
    const __m128 rest = _mm_sub_ps(one, weight);
    // Colour lanes take layer x opacity, the alpha lane the weight; then the canvas share.
    const __m128 drawn = _mm_or_ps(_mm_andnot_ps(lane3, _mm_mul_ps(s, op)), _mm_and_ps(lane3, weight));
    const __m128 over = _mm_add_ps(drawn, _mm_mul_ps(k, rest));
    const __m128 whole = _mm_or_ps(_mm_andnot_ps(lane3, s), _mm_and_ps(lane3, one));
    const __m128 full = _mm_cmpge_ps(weight, one);
    __m128 v = _mm_or_ps(_mm_and_ps(full, whole), _mm_andnot_ps(full, over));
    v = _mm_min_ps(_mm_max_ps(v, zero), one);
    const __m128i q = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(v, c255), half));
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(q, q), _mm_setzero_si128());
    StoreWord(out + 4 * i, uint32_t(_mm_cvtsi128_si32(packed)));
  }
}

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

PEXON_SOFT_COMPUTE_KERNEL(CSMain) {
  const BlendParams& p = *reinterpret_cast<const BlendParams*>(args->buffers[0].data);
  const PxTextureView& canvas = args->textures[0];
  const PxTextureView& layer = args->textures[1];
  const PxTextureView& out = args->textures[2];
  const bool first = p.first != 0;
  const int outW = std::min(p.outWidth, out.width);
  const int outH = std::min(p.outHeight, out.height);
  if (outW <= 0 || outH <= 0) return;

  // The destination rectangle clipped to the output.
  const int cx0 = std::max(p.x, 0), cy0 = std::max(p.y, 0);
  const int cx1 = std::min<int64_t>(int64_t(p.x) + p.width, outW);
  const int cy1 = std::min<int64_t>(int64_t(p.y) + p.height, outH);
  const bool drawable = p.width > 0 && p.height > 0 && cx0 < cx1 && cy0 < cy1 && layer.data && layer.width > 0 &&
                        layer.height > 0;

  // Drawn over the output canvas itself, the pixels outside the layer already hold the canvas.
  const bool inPlace = !first && canvas.data != nullptr && canvas.data == out.data;
  auto keepRow = [&](int y, int from, int to) {
    if (from >= to || inPlace) return;
    uint8_t* o = Row(out, y) + 4 * from;
    if (first) {
      std::memset(o, 0, size_t(to - from) * 4);
    } else {
      std::memcpy(o, Row(canvas, y) + 4 * from, size_t(to - from) * 4);
    }
  };

  // The grid may start further down the output (a pass over part of the canvas in place).
  rowBegin += p.firstRow, rowEnd += p.firstRow;
  const uint32_t yEnd = std::min<uint32_t>(rowEnd, uint32_t(outH));
  if (!drawable) {
    for (uint32_t y = rowBegin; y < yEnd; ++y) keepRow(int(y), 0, outW);
    return;
  }

  const float opacity = std::min(std::max(p.opacity, 0.f), 1.f);
  const bool opaque = p.opaque != 0;
  const float radius = std::min({std::max(p.cornerRadius, 0.f), p.width * 0.5f, p.height * 0.5f});
  const bool bytes4 = layer.format == kPxFormatBGRA8Unorm || layer.format == kPxFormatRGBA8Unorm;

  const AxisMap mx = MapAxis(p.x, p.width, p.srcLeft, p.srcRight, layer.width, cx0);
  const AxisMap my = MapAxis(p.y, p.height, p.srcTop, p.srcBottom, layer.height, cy0);
  const bool exact = bytes4 && Exact(mx) && Exact(my);

  if (exact) {
    const uint32_t o16 = uint32_t(std::lround(double(opacity) * 65536.0));
    const uint32_t alphaScale = uint32_t(std::lround(double(o16) * 32768.0 / 255.0));
    const bool bgra = layer.format == kPxFormatBGRA8Unorm;
    const int dir = mx.step > 0 ? 1 : -1;
    // An opaque layer at full opacity over the whole output replaces the canvas: it is not read.
    const bool replace = first || (opaque && o16 == 65536u && radius <= 0.f && cx0 == 0 && cy0 == 0 &&
                                   cx1 == outW && cy1 == outH);
    // Replacing at full opacity, an RGBA layer that keeps its alpha and runs forwards is copied.
    const bool copies = replace && o16 == 65536u && !opaque && !bgra && dir > 0;
    const RowMode mode = replace ? kOntoNothing : (inPlace ? kOverInPlace : kOverOther);
    const ExactRowFn run1 = PickExactRow(mode, bgra, opaque, false);
    const ExactRowFn runDir = PickExactRow(mode, bgra, opaque, dir < 0);
    const int tx0 = int(std::lround(mx.origin));
    const int ty0 = int(std::lround(my.origin));
    const int ydir = my.step > 0 ? 1 : -1;
    for (uint32_t yy = rowBegin; yy < yEnd; ++yy) {
      const int y = int(yy);
      if (y < cy0 || y >= cy1) {
        keepRow(y, 0, outW);
        continue;
      }
      int sx0, sx1;
      RoundedSpan(p, radius, y, cx0, cx1, sx0, sx1);
      keepRow(y, 0, sx0);
      keepRow(y, sx1, outW);
      if (sx0 >= sx1) continue;
      const int ty = Clamp(ty0 + ydir * (y - cy0), 0, layer.height - 1);
      // Texel columns of the span, clamped at the layer's edges: the clamped ends one pixel at a
      // time, the inside as one straight run.
      int x = sx0;
      const uint8_t* lrow = Row(layer, ty);
      const uint8_t* in = mode == kOverOther ? Row(canvas, y) : nullptr;
      uint8_t* o = Row(out, y);
      while (x < sx1) {
        const int tx = tx0 + dir * (x - cx0);
        int run = 1;
        if (tx >= 0 && tx < layer.width) {
          const int room = dir > 0 ? layer.width - tx : tx + 1;
          run = std::min(room, sx1 - x);
        }
        const int txc = Clamp(tx, 0, layer.width - 1);
        if (copies) {
          // Drawn whole onto nothing: the layer's own bytes.
          std::memcpy(o + 4 * x, lrow + 4 * txc, size_t(run) * 4);
          x += run;
          continue;
        }
        (run == 1 ? run1 : runDir)(lrow + 4 * txc, in ? in + 4 * x : nullptr, o + 4 * x, run, o16, alphaScale);
        x += run;
      }
    }
    return;
  }

  // Scaled or converted layers: bilinear sampling with clamped edges, float blend.
  thread_local std::vector<Column> columns;
  columns.resize(size_t(cx1 - cx0));
  int colLo = layer.width, colHi = -1;
  for (int x = cx0; x < cx1; ++x) {
    const double fx = mx.origin + mx.step * (x - cx0);
    const double fl = std::floor(fx);
    Column& c = columns[size_t(x - cx0)];
    c.x0 = Clamp(int(fl), 0, layer.width - 1);
    c.x1 = Clamp(int(fl) + 1, 0, layer.width - 1);
    c.ax = float(fx - fl);
    colLo = std::min(colLo, std::min(c.x0, c.x1));
    colHi = std::max(colHi, std::max(c.x0, c.x1));
  }
  // Four-byte layers are resampled separably: the two layer rows are first mixed for the row's
  // weight over the columns the layer span reads, then each pixel mixes its two columns and
  // blends, four channels at once. Other formats are read texel by texel.
  thread_local std::vector<float> mixed;
  if (bytes4) mixed.resize(size_t(colHi - colLo + 1) * 4 + 4);
  const bool bgra = layer.format == kPxFormatBGRA8Unorm;
  constexpr float k255 = 1.f / 255.f;
  for (uint32_t yy = rowBegin; yy < yEnd; ++yy) {
    const int y = int(yy);
    if (y < cy0 || y >= cy1) {
      keepRow(y, 0, outW);
      continue;
    }
    int sx0, sx1;
    RoundedSpan(p, radius, y, cx0, cx1, sx0, sx1);
    keepRow(y, 0, sx0);
    keepRow(y, sx1, outW);
    if (sx0 >= sx1) continue;
    const double fy = my.origin + my.step * (y - cy0);
    const double fl = std::floor(fy);
    const int y0 = Clamp(int(fl), 0, layer.height - 1);
    const int y1 = Clamp(int(fl) + 1, 0, layer.height - 1);
    const float ay = float(fy - fl);
    const uint8_t* in = first ? nullptr : Row(canvas, y);
    uint8_t* o = Row(out, y);
    if (bytes4) {
      MixRows(Row(layer, y0) + 4 * colLo, Row(layer, y1) + 4 * colLo, mixed.data(), (colHi - colLo + 1) * 4, ay);
      BlendScaledRow(mixed.data(), columns.data() + (sx0 - cx0), colLo, in ? in + 4 * sx0 : nullptr, o + 4 * sx0,
                     sx1 - sx0, opacity, opaque, bgra);
      continue;
    }
    for (int x = sx0; x < sx1; ++x) {
      const Column& c = columns[size_t(x - cx0)];
      float t00[4], t01[4], t10[4], t11[4];
      ReadTexel(layer, c.x0, y0, t00), ReadTexel(layer, c.x1, y0, t01);
      ReadTexel(layer, c.x0, y1, t10), ReadTexel(layer, c.x1, y1, t11);
      float s[4];
      for (int ch = 0; ch < 4; ++ch) {
        const float top = t00[ch] + (t01[ch] - t00[ch]) * c.ax;
        const float bottom = t10[ch] + (t11[ch] - t10[ch]) * c.ax;
        s[ch] = top + (bottom - top) * ay;
      }
      const float weight = opaque ? opacity : opacity * s[3];
      uint8_t* px = o + 4 * x;
      if (weight >= 1.f) {
        px[0] = UnitToByte(s[0]), px[1] = UnitToByte(s[1]), px[2] = UnitToByte(s[2]), px[3] = 255;
        continue;
      }
      float k[4] = {0.f, 0.f, 0.f, 0.f};
      if (!first) {
        const uint8_t* cp = in + 4 * x;
        k[0] = cp[0] * k255, k[1] = cp[1] * k255, k[2] = cp[2] * k255, k[3] = cp[3] * k255;
      }
      const float rest = 1.f - weight;
      px[0] = UnitToByte(s[0] * opacity + k[0] * rest);
      px[1] = UnitToByte(s[1] * opacity + k[1] * rest);
      px[2] = UnitToByte(s[2] * opacity + k[2] * rest);
      px[3] = UnitToByte(weight + k[3] * rest);
    }
  }
}
