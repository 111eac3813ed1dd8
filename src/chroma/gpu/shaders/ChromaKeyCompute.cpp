// The keying kernel: colour key (or person alpha), spill removal, Auto-fill area, colour
// correction, mirror, premultiplied RGBA8 output.
//   texture 0: the input picture (BGRA8 or RGBA8); texture 1: the keyed texture (RGBA8)
//   buffer 0:  ChromaKeyShaderParams; buffer 1: person alpha (half floats) or a placeholder;
//   buffer 2:  PersonAlphaSize
//
// Per pixel, with r, g, b the input colour in 0..1 read from the mirrored column when mirroring:
//   cb, cr   = the BT.709 video-range chroma of (r, g, b), as the key colour's is made
//   base     = distance((cb, cr), key) - similarity
//   key      = c^1.5 with c = clamp(base / smoothness, 0, 1)
//   spill    = (with the spill switch) the colour is pulled towards its luma by 1 - s^1.5, with
//              s = clamp(base / spill, 0, 1)
//   alpha    = clamp((key - clip) / (1 - clip), 0, 1); 1 with the colour key off; the person
//              alpha (bilinear) when one is bound; times the Auto-fill coverage
//   coverage = clamp(0.5 + d / edge, 0, 1), d the smallest signed distance (times the winding)
//              of the pixel centre (picture units) to the four edges of the area
//   colour   = the colour rounded to 8 bits, then per channel: v * factor, contrast about 0.5,
//              plus brightness, clamped, raised to 1 / gamma
//   output   = round(255 * colour * alpha), round(255 * alpha * opacity) with the opacity factor
//              folded into alpha
// Each row is one fused, branch-free pass (read, key, spill, correction, premultiplied store),
// specialised for the format, the mirror, where alpha comes from, spill and the correction, in an
// AVX2 and a baseline variant picked per dispatch. The person alpha and the Auto-fill coverage,
// when used, are worked out first into a row of factors. The correction is a table per channel,
// skipped when it is the identity.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/gpu/ShaderBlocks.h"
#include "platform/gpu/soft/KernelMath.h"

using pexon::gpu::ChromaKeyShaderParams;
using pexon::gpu::PersonAlphaSize;
using pexon::soft::kernel::HalfToFloat;
using pexon::soft::kernel::Row;

PEXON_SOFT_SHADER_LIBRARY();

namespace {

inline float Clamp01(float v) { return std::min(std::max(v, 0.f), 1.f); }

struct Edge {
  float c0;  // signed distance = c0 + c1 * u for the current row
  float c1;
  bool used;
};

// What the fused row needs besides the pixels.
struct KeyConsts {
  float kcb, kcr, similarity, invSmooth, invSpill, clip, invClip, opacity;
  const float* lut;  // 3 x 256 corrected values (0..255), with the correction on
};

// Where a pixel's alpha comes from: 1 (keying off), the key, the row of factors (person alpha
// times Auto-fill coverage, or the coverage alone with keying off), or the key times the factors.
enum AlphaSource : int { kAlphaOne = 0, kAlphaKey = 1, kAlphaFactors = 2, kAlphaKeyFactors = 3 };

// Variant index bits: 0 BGRA input, 1-2 alpha source, 3 spill, 4 correction. A mirrored row is
// reversed into a scratch row first (a straight loop of its own), so the keying loop always reads
// forwards.
constexpr int kVariants = 32;

template <int kVariant>
[[gnu::always_inline]] inline void KeyRowBody(const uint8_t* __restrict src, uint8_t* __restrict dst, int W,
                                              const KeyConsts& k, const float* __restrict factors) {
  constexpr bool kBgra = (kVariant & 1) != 0;
  constexpr int kAlpha = (kVariant >> 1) & 3;
  constexpr bool kSpill = (kVariant & 8) != 0;
  constexpr bool kCorrect = (kVariant & 16) != 0;
  constexpr bool kKey = kAlpha == kAlphaKey || kAlpha == kAlphaKeyFactors;
  constexpr bool kFactors = kAlpha == kAlphaFactors || kAlpha == kAlphaKeyFactors;
  constexpr int ri = kBgra ? 2 : 0, bi = 2 - ri;
  constexpr float k255 = 1.f / 255.f;
  const float* __restrict lut = k.lut;
  for (int x = 0; x < W; ++x) {
    const uint8_t* s = src + 4 * x;
    float r = float(s[ri]) * k255, g = float(s[1]) * k255, b = float(s[bi]) * k255;
    float a = 1.f;
    if constexpr (kKey || kSpill) {
      const float cb = -0.100644f * r - 0.338572f * g + 0.439216f * b + 0.501961f - k.kcb;
      const float cr = 0.439216f * r - 0.398942f * g - 0.040274f * b + 0.501961f - k.kcr;
      const float base = std::sqrt(cb * cb + cr * cr) - k.similarity;
      if constexpr (kKey) {
        const float c = Clamp01(base * k.invSmooth);
        a = Clamp01((c * std::sqrt(c) - k.clip) * k.invClip);
      }
      if constexpr (kSpill) {
        const float s0 = Clamp01(base * k.invSpill);
        const float keep = s0 * std::sqrt(s0);
        const float luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
        r = luma + (r - luma) * keep;
        g = luma + (g - luma) * keep;
        b = luma + (b - luma) * keep;
      }
    }
    if constexpr (kFactors) a *= factors[x];
    a *= k.opacity;
    // The colour rounded to 8 bits, then corrected.
    const float rq = float(int(Clamp01(r) * 255.f + 0.5f));
    const float gq = float(int(Clamp01(g) * 255.f + 0.5f));
    const float bq = float(int(Clamp01(b) * 255.f + 0.5f));
    float rc = rq, gc = gq, bc = bq;
    if constexpr (kCorrect) {
      rc = lut[int(rq)], gc = lut[256 + int(gq)], bc = lut[512 + int(bq)];
    }
    uint8_t* d = dst + 4 * x;
    d[0] = uint8_t(int(rc * a + 0.5f));
    d[1] = uint8_t(int(gc * a + 0.5f));
    d[2] = uint8_t(int(bc * a + 0.5f));
    d[3] = uint8_t(int(a * 255.f + 0.5f));
  }
}

using KeyRowFn = void (*)(const uint8_t*, uint8_t*, int, const KeyConsts&, const float*);

template <int kVariant>
[[gnu::target("avx2,fma")]] void KeyRowAvx2(const uint8_t* src, uint8_t* dst, int W, const KeyConsts& k,
                                            const float* factors) {
  KeyRowBody<kVariant>(src, dst, W, k, factors);
}

template <int kVariant>
void KeyRowBase(const uint8_t* src, uint8_t* dst, int W, const KeyConsts& k, const float* factors) {
  KeyRowBody<kVariant>(src, dst, W, k, factors);
}

// The texels of a row in reverse order.
[[gnu::always_inline]] inline void ReverseRowBody(const uint8_t* __restrict src, uint32_t* __restrict dst, int W) {
  for (int x = 0; x < W; ++x) std::memcpy(dst + x, src + 4 * (W - 1 - x), 4);
}
using ReverseRowFn = void (*)(const uint8_t*, uint32_t*, int);
[[gnu::target("avx2")]] void ReverseRowAvx2(const uint8_t* src, uint32_t* dst, int W) { ReverseRowBody(src, dst, W); }
void ReverseRowBase(const uint8_t* src, uint32_t* dst, int W) { ReverseRowBody(src, dst, W); }

template <int... I>
constexpr std::array<KeyRowFn, sizeof...(I)> Avx2Table(std::integer_sequence<int, I...>) {
  return {&KeyRowAvx2<I>...};
}
template <int... I>
constexpr std::array<KeyRowFn, sizeof...(I)> BaseTable(std::integer_sequence<int, I...>) {
  return {&KeyRowBase<I>...};
}

KeyRowFn PickKeyRow(bool bgra, int alpha, bool spill, bool correct) {
  static constexpr auto avx2 = Avx2Table(std::make_integer_sequence<int, kVariants>{});
  static constexpr auto base = BaseTable(std::make_integer_sequence<int, kVariants>{});
  const int i = (bgra ? 1 : 0) | (alpha << 1) | (spill ? 8 : 0) | (correct ? 16 : 0);
  return pexon::soft::kernel::UseAvx2() ? avx2[size_t(i)] : base[size_t(i)];
}

}  // namespace

PEXON_SOFT_COMPUTE_KERNEL(CSMain) {
  const PxTextureView& in = args->textures[0];
  const PxTextureView& out = args->textures[1];
  if (in.data == nullptr || out.data == nullptr || args->buffers[0].data == nullptr ||
      args->buffers[0].length < sizeof(ChromaKeyShaderParams)) {
    return;
  }
  if (out.format != kPxFormatRGBA8Unorm ||
      (in.format != kPxFormatBGRA8Unorm && in.format != kPxFormatRGBA8Unorm)) {
    return;
  }
  ChromaKeyShaderParams p;
  std::memcpy(&p, args->buffers[0].data, sizeof p);
  const int W = std::min(in.width, out.width);
  const int H = std::min(in.height, out.height);
  const uint32_t yEnd = std::min<uint32_t>(rowEnd, uint32_t(std::max(H, 0)));
  if (W <= 0 || rowBegin >= yEnd) return;

  // Colour correction tables, 8-bit in, 0..255 float out; none when the correction is the identity.
  const bool correct = p.color[0] != 1.f || p.color[1] != 1.f || p.color[2] != 1.f || p.contrast != 1.f ||
                       p.brightness != 0.f || !(p.gamma == 1.f || p.gamma <= 1e-6f);
  float lut[3 * 256];
  if (correct) {
    const float invGamma = p.gamma > 1e-6f ? 1.f / p.gamma : 1.f;
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) {
        float f = float(v) / 255.f * p.color[c];
        f = (f - 0.5f) * p.contrast + 0.5f + p.brightness;
        f = Clamp01(f);
        if (invGamma != 1.f) f = std::pow(f, invGamma);
        lut[256 * c + v] = f * 255.f;
      }
    }
  }
  const bool keyOff = p.keyOff != 0;
  const bool spillOn = p.spillOn != 0 && !keyOff;
  KeyConsts k;
  k.kcb = p.keyCbCr[0], k.kcr = p.keyCbCr[1];
  k.similarity = p.similarity;
  k.invSmooth = 1.f / std::max(p.smoothness, 1e-6f);
  k.invSpill = 1.f / std::max(p.spill, 1e-6f);
  k.clip = std::clamp(p.clip, 0.f, 0.999f);
  k.invClip = 1.f / (1.f - k.clip);
  k.opacity = Clamp01(p.color[3]);
  k.lut = lut;

  // Person alpha, when bound and as large as its size says.
  const uint16_t* person = nullptr;
  int aw = 1, ah = 1;
  if (p.personAlpha != 0 && args->buffers[1].data != nullptr && args->buffers[2].data != nullptr &&
      args->buffers[2].length >= sizeof(PersonAlphaSize)) {
    PersonAlphaSize size;
    std::memcpy(&size, args->buffers[2].data, sizeof size);
    if (size.width > 0 && size.height > 0 &&
        uint64_t(size.width) * uint64_t(size.height) * 2 <= args->buffers[1].length) {
      person = reinterpret_cast<const uint16_t*>(args->buffers[1].data);
      aw = size.width, ah = size.height;
    }
  }
  const bool usePerson = p.personAlpha != 0;

  const bool autoFill = p.autoFill != 0;
  const float invEdge = 1.f / std::max(p.autoFillEdge, 1e-6f);
  const float winding = p.autoFillWinding < 0.f ? -1.f : 1.f;

  const bool mirror = p.mirror == 1;
  int alphaSource = kAlphaOne;
  if (usePerson) {
    alphaSource = kAlphaFactors;  // the person alpha replaces the key
  } else if (!keyOff) {
    alphaSource = autoFill ? kAlphaKeyFactors : kAlphaKey;
  } else if (autoFill) {
    alphaSource = kAlphaFactors;
  }
  const bool useFactors = alphaSource == kAlphaFactors || alphaSource == kAlphaKeyFactors;
  const KeyRowFn keyRow = PickKeyRow(in.format == kPxFormatBGRA8Unorm, alphaSource, spillOn, correct);
  const ReverseRowFn reverseRow = pexon::soft::kernel::UseAvx2() ? &ReverseRowAvx2 : &ReverseRowBase;
  std::vector<uint32_t> reversed(mirror ? size_t(W) : 0);

  // The row of alpha factors and the picture column (0..1) of each output pixel, when used.
  std::vector<float> buf(useFactors ? size_t(W) * 2 : 0);
  float* F = useFactors ? buf.data() : nullptr;
  float* U = useFactors ? F + W : nullptr;
  if (useFactors) {
    for (int x = 0; x < W; ++x) U[x] = (float(mirror ? W - 1 - x : x) + 0.5f) / float(W);
  }

  for (uint32_t y = rowBegin; y < yEnd; ++y) {
    const uint8_t* src = Row(in, int(y));
    uint8_t* dst = Row(out, int(y));
    const float v = (float(y) + 0.5f) / float(H);

    if (useFactors) {
      for (int x = 0; x < W; ++x) F[x] = 1.f;
      if (usePerson && person == nullptr) {
        for (int x = 0; x < W; ++x) F[x] = 0.f;
      } else if (usePerson) {
        const float fy = std::clamp(v * float(ah) - 0.5f, 0.f, float(ah - 1));
        const int y0 = int(fy);
        const int y1 = std::min(y0 + 1, ah - 1);
        const float wy = fy - float(y0);
        const uint16_t* r0 = person + size_t(y0) * size_t(aw);
        const uint16_t* r1 = person + size_t(y1) * size_t(aw);
        for (int x = 0; x < W; ++x) {
          const float fx = std::clamp(U[x] * float(aw) - 0.5f, 0.f, float(aw - 1));
          const int x0 = int(fx);
          const int x1 = std::min(x0 + 1, aw - 1);
          const float wx = fx - float(x0);
          const float top = HalfToFloat(r0[x0]) * (1.f - wx) + HalfToFloat(r0[x1]) * wx;
          const float bottom = HalfToFloat(r1[x0]) * (1.f - wx) + HalfToFloat(r1[x1]) * wx;
          F[x] = Clamp01(top * (1.f - wy) + bottom * wy);
        }
      }
      // Auto-fill area: outside it the picture is background.
      if (autoFill) {
        Edge edges[4];
        for (int i = 0; i < 4; ++i) {
          const int j = (i + 1) % 4;
          const float x0 = p.autoFillQuad[2 * i], y0 = p.autoFillQuad[2 * i + 1];
          const float ex = p.autoFillQuad[2 * j] - x0, ey = p.autoFillQuad[2 * j + 1] - y0;
          const float len = std::sqrt(ex * ex + ey * ey);
          edges[i].used = len > 1e-9f;
          const float kk = edges[i].used ? winding / len : 0.f;
          // winding * (ex * (v - y0) - ey * (u - x0)) / len
          edges[i].c0 = edges[i].used ? kk * (ex * (v - y0) + ey * x0) : 1e9f;
          edges[i].c1 = -kk * ey;
        }
        for (int x = 0; x < W; ++x) {
          float d = 1e9f;
          for (int i = 0; i < 4; ++i) d = std::min(d, edges[i].c0 + edges[i].c1 * U[x]);
          F[x] *= Clamp01(0.5f + d * invEdge);
        }
      }
    }

    if (mirror) {
      reverseRow(src, reversed.data(), W);
      src = reinterpret_cast<const uint8_t*>(reversed.data());
    }
    keyRow(src, dst, W, k, F);
  }
}
