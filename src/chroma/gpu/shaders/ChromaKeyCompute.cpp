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
// when used, are worked out first into a row of factors. The correction is a table per channel
// (on AVX2 without gamma a straight line per channel), skipped when it is the identity.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <immintrin.h>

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
  float rootInvSmooth, rootInvSpill;  // square roots of invSmooth and invSpill
  float lineScale[3], lineOffset;     // correction without gamma: clamp(v * scale + offset, 0, 1) x 255
  const float* lut;  // 3 x 256 corrected values (0..255), with the correction on
};

// Where a pixel's alpha comes from: 1 (keying off), the key, the row of factors (person alpha
// times Auto-fill coverage, or the coverage alone with keying off), or the key times the factors.
enum AlphaSource : int { kAlphaOne = 0, kAlphaKey = 1, kAlphaFactors = 2, kAlphaKeyFactors = 3 };

// Variant index bits: 0 BGRA input, 1-2 alpha source, 3 spill, 4 correction, 5 mirrored (AVX2
// only: it reverses eight texels in a register). The baseline reverses a mirrored row into a
// scratch row first (a straight loop of its own), so its keying loop always reads forwards.
constexpr int kVariants = 32;
constexpr int kMirroredVariant = 32;
// Bit 6 (AVX2 only): the correction has no gamma, so it is worked out as a straight line per
// channel instead of looked up (table reads are gathers, slow on many cores).
constexpr int kLinearCorrectionVariant = 64;

// What a variant index asks for.
template <int kVariant>
struct Variant {
  static constexpr bool bgra = (kVariant & 1) != 0;
  static constexpr int alpha = (kVariant >> 1) & 3;
  static constexpr bool spill = (kVariant & 8) != 0;
  static constexpr bool correct = (kVariant & 16) != 0;
  static constexpr bool key = alpha == kAlphaKey || alpha == kAlphaKeyFactors;
  static constexpr bool factors = alpha == kAlphaFactors || alpha == kAlphaKeyFactors;
};

template <int kVariant>
[[gnu::always_inline]] inline void KeyRowBody(const uint8_t* __restrict src, uint8_t* __restrict dst, int W,
                                              const KeyConsts& k, const float* __restrict factors) {
  using V = Variant<kVariant>;
  constexpr bool kBgra = V::bgra, kSpill = V::spill, kCorrect = V::correct, kKey = V::key, kFactors = V::factors;
  // Texels are read and written as whole 32-bit words (little-endian: byte i is bits 8i..8i+7),
  // so the channels come apart with shifts and masks and the loop vectorises without shuffles.
  constexpr int rs = kBgra ? 16 : 0, bs = 16 - rs;
  constexpr float k255 = 1.f / 255.f;
  const float* __restrict lut = k.lut;
  for (int x = 0; x < W; ++x) {
    uint32_t v;
    std::memcpy(&v, src + 4 * x, 4);
    float r = float(int32_t((v >> rs) & 0xFFu)) * k255;
    float g = float(int32_t((v >> 8) & 0xFFu)) * k255;
    float b = float(int32_t((v >> bs) & 0xFFu)) * k255;
    float a = 1.f;
    if constexpr (kKey || kSpill) {
      const float cb = -0.100644f * r - 0.338572f * g + 0.439216f * b + 0.501961f - k.kcb;
      const float cr = 0.439216f * r - 0.398942f * g - 0.040274f * b + 0.501961f - k.kcr;
      const float base = std::sqrt(cb * cb + cr * cr) - k.similarity;
      // c^1.5 and s^1.5 share one root: sqrt(clamp(base * f, 0, 1)) = min(sqrt(max(base, 0)) * sqrt(f), 1).
      const float root = std::sqrt(std::max(base, 0.f));
      if constexpr (kKey) {
        const float c = Clamp01(base * k.invSmooth);
        a = Clamp01((c * std::min(root * k.rootInvSmooth, 1.f) - k.clip) * k.invClip);
      }
      if constexpr (kSpill) {
        const float s0 = Clamp01(base * k.invSpill);
        const float keep = s0 * std::min(root * k.rootInvSpill, 1.f);
        const float luma = 0.2126f * r + 0.7152f * g + 0.0722f * b;
        r = luma + (r - luma) * keep;
        g = luma + (g - luma) * keep;
        b = luma + (b - luma) * keep;
      }
    }
    if constexpr (kFactors) a *= factors[x];
    a *= k.opacity;
    // The colour rounded to 8 bits, then corrected.
    const int32_t ri8 = int32_t(Clamp01(r) * 255.f + 0.5f);
    const int32_t gi8 = int32_t(Clamp01(g) * 255.f + 0.5f);
    const int32_t bi8 = int32_t(Clamp01(b) * 255.f + 0.5f);
    float rc = float(ri8), gc = float(gi8), bc = float(bi8);
    if constexpr (kCorrect) {
      rc = lut[ri8], gc = lut[256 + gi8], bc = lut[512 + bi8];
    }
    const uint32_t out = (uint32_t(int32_t(rc * a + 0.5f)) & 0xFFu) | (uint32_t(int32_t(gc * a + 0.5f)) & 0xFFu) << 8 |
                         (uint32_t(int32_t(bc * a + 0.5f)) & 0xFFu) << 16 |
                         (uint32_t(int32_t(a * 255.f + 0.5f)) & 0xFFu) << 24;
    std::memcpy(dst + 4 * x, &out, 4);
  }
}

using KeyRowFn = void (*)(const uint8_t*, uint8_t*, int, const KeyConsts&, const float*);

// The same row eight texels at a time in AVX2 registers; the last W % 8 texels take the plain body.
// Mirrored, output texel x reads source texel W - 1 - x of the unreversed row `src`.
template <int kVariant>
[[gnu::target("avx2,fma")]] void KeyRowAvx2(const uint8_t* src, uint8_t* dst, int W, const KeyConsts& k,
                                            const float* factors) {
  using V = Variant<kVariant>;
  constexpr bool kBgra = V::bgra, kSpill = V::spill, kCorrect = V::correct, kKey = V::key, kFactors = V::factors;
  constexpr bool kMirror = (kVariant & kMirroredVariant) != 0;
  constexpr bool kLine = (kVariant & kLinearCorrectionVariant) != 0;
  constexpr int kBody = kVariant & (kMirroredVariant - 1);
  constexpr int rs = kBgra ? 16 : 0, bs = 16 - rs;
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.f), half = _mm256_set1_ps(0.5f);
  const __m256 k255 = _mm256_set1_ps(1.f / 255.f), c255 = _mm256_set1_ps(255.f);
  const __m256 kcb = _mm256_set1_ps(k.kcb), kcr = _mm256_set1_ps(k.kcr), similarity = _mm256_set1_ps(k.similarity);
  const __m256 invSmooth = _mm256_set1_ps(k.invSmooth), invSpill = _mm256_set1_ps(k.invSpill);
  const __m256 rootInvSmooth = _mm256_set1_ps(k.rootInvSmooth), rootInvSpill = _mm256_set1_ps(k.rootInvSpill);
  const __m256 clip = _mm256_set1_ps(k.clip), invClip = _mm256_set1_ps(k.invClip), opacity = _mm256_set1_ps(k.opacity);
#define PEXON_CLAMP01(v) _mm256_min_ps(_mm256_max_ps((v), zero), one)
#define PEXON_CHANNEL(v, shift) \
  _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32((v), (shift)), byte)), k255)
  int x = 0;
  for (; x + 8 <= W; x += 8) {
    __m256i v;
    if constexpr (kMirror) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * (W - 8 - x)));
      v = _mm256_permutevar8x32_epi32(v, reverse);
    } else {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * x));
    }
    __m256 r = PEXON_CHANNEL(v, rs), g = PEXON_CHANNEL(v, 8), b = PEXON_CHANNEL(v, bs);
    __m256 a = one;
    if constexpr (kKey || kSpill) {
      __m256 cb = _mm256_mul_ps(_mm256_set1_ps(-0.100644f), r);
      cb = _mm256_fnmadd_ps(_mm256_set1_ps(0.338572f), g, cb);
      cb = _mm256_fmadd_ps(_mm256_set1_ps(0.439216f), b, cb);
      cb = _mm256_sub_ps(_mm256_add_ps(cb, _mm256_set1_ps(0.501961f)), kcb);
      __m256 cr = _mm256_mul_ps(_mm256_set1_ps(0.439216f), r);
      cr = _mm256_fnmadd_ps(_mm256_set1_ps(0.398942f), g, cr);
      cr = _mm256_fnmadd_ps(_mm256_set1_ps(0.040274f), b, cr);
      cr = _mm256_sub_ps(_mm256_add_ps(cr, _mm256_set1_ps(0.501961f)), kcr);
      const __m256 base =
          _mm256_sub_ps(_mm256_sqrt_ps(_mm256_fmadd_ps(cb, cb, _mm256_mul_ps(cr, cr))), similarity);
      const __m256 root = _mm256_sqrt_ps(_mm256_max_ps(base, zero));
      if constexpr (kKey) {
        const __m256 c = PEXON_CLAMP01(_mm256_mul_ps(base, invSmooth));
        const __m256 rootC = _mm256_min_ps(_mm256_mul_ps(root, rootInvSmooth), one);
        a = PEXON_CLAMP01(_mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(c, rootC), clip), invClip));
      }
      if constexpr (kSpill) {
        const __m256 s0 = PEXON_CLAMP01(_mm256_mul_ps(base, invSpill));
        const __m256 keep = _mm256_mul_ps(s0, _mm256_min_ps(_mm256_mul_ps(root, rootInvSpill), one));
        __m256 luma = _mm256_mul_ps(_mm256_set1_ps(0.2126f), r);
        luma = _mm256_fmadd_ps(_mm256_set1_ps(0.7152f), g, luma);
        luma = _mm256_fmadd_ps(_mm256_set1_ps(0.0722f), b, luma);
        r = _mm256_fmadd_ps(_mm256_sub_ps(r, luma), keep, luma);
        g = _mm256_fmadd_ps(_mm256_sub_ps(g, luma), keep, luma);
        b = _mm256_fmadd_ps(_mm256_sub_ps(b, luma), keep, luma);
      }
    }
    if constexpr (kFactors) a = _mm256_mul_ps(a, _mm256_loadu_ps(factors + x));
    a = _mm256_mul_ps(a, opacity);
    const __m256i ri8 = _mm256_cvttps_epi32(_mm256_fmadd_ps(PEXON_CLAMP01(r), c255, half));
    const __m256i gi8 = _mm256_cvttps_epi32(_mm256_fmadd_ps(PEXON_CLAMP01(g), c255, half));
    const __m256i bi8 = _mm256_cvttps_epi32(_mm256_fmadd_ps(PEXON_CLAMP01(b), c255, half));
    __m256 rc, gc, bc;
    if constexpr (kCorrect && kLine) {
      const __m256 offset = _mm256_set1_ps(k.lineOffset);
      rc = _mm256_mul_ps(PEXON_CLAMP01(_mm256_fmadd_ps(_mm256_cvtepi32_ps(ri8), _mm256_set1_ps(k.lineScale[0]), offset)), c255);
      gc = _mm256_mul_ps(PEXON_CLAMP01(_mm256_fmadd_ps(_mm256_cvtepi32_ps(gi8), _mm256_set1_ps(k.lineScale[1]), offset)), c255);
      bc = _mm256_mul_ps(PEXON_CLAMP01(_mm256_fmadd_ps(_mm256_cvtepi32_ps(bi8), _mm256_set1_ps(k.lineScale[2]), offset)), c255);
    } else if constexpr (kCorrect) {
      rc = _mm256_i32gather_ps(k.lut, ri8, 4);
      gc = _mm256_i32gather_ps(k.lut + 256, gi8, 4);
      bc = _mm256_i32gather_ps(k.lut + 512, bi8, 4);
    } else {
      rc = _mm256_cvtepi32_ps(ri8), gc = _mm256_cvtepi32_ps(gi8), bc = _mm256_cvtepi32_ps(bi8);
    }
    // Every value lies in 0..255.5 here, so the truncated sums need no mask.
    const __m256i ro = _mm256_cvttps_epi32(_mm256_fmadd_ps(rc, a, half));
    const __m256i go = _mm256_cvttps_epi32(_mm256_fmadd_ps(gc, a, half));
    const __m256i bo = _mm256_cvttps_epi32(_mm256_fmadd_ps(bc, a, half));
    const __m256i ao = _mm256_cvttps_epi32(_mm256_fmadd_ps(a, c255, half));
    const __m256i out = _mm256_or_si256(_mm256_or_si256(ro, _mm256_slli_epi32(go, 8)),
                                        _mm256_or_si256(_mm256_slli_epi32(bo, 16), _mm256_slli_epi32(ao, 24)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), out);
  }
#undef PEXON_CLAMP01
#undef PEXON_CHANNEL
  if (x == W) return;
  const float* rest = kFactors ? factors + x : nullptr;
  if constexpr (kMirror) {
    // The first W - x texels of the source, reversed.
    uint32_t tail[8];
    for (int i = 0; i < W - x; ++i) std::memcpy(tail + i, src + 4 * (W - 1 - x - i), 4);
    KeyRowBody<kBody>(reinterpret_cast<const uint8_t*>(tail), dst + 4 * x, W - x, k, rest);
  } else {
    KeyRowBody<kBody>(src + 4 * x, dst + 4 * x, W - x, k, rest);
  }
}

template <int kVariant>
void KeyRowBase(const uint8_t* src, uint8_t* dst, int W, const KeyConsts& k, const float* factors) {
  KeyRowBody<kVariant>(src, dst, W, k, factors);
}

// The texels of a row in reverse order.
void ReverseRow(const uint8_t* __restrict src, uint32_t* __restrict dst, int W) {
  for (int x = 0; x < W; ++x) std::memcpy(dst + x, src + 4 * (W - 1 - x), 4);
}

template <int... I>
constexpr std::array<KeyRowFn, sizeof...(I)> Avx2Table(std::integer_sequence<int, I...>) {
  return {&KeyRowAvx2<I>...};
}
template <int... I>
constexpr std::array<KeyRowFn, sizeof...(I)> BaseTable(std::integer_sequence<int, I...>) {
  return {&KeyRowBase<I>...};
}

// The row function for the AVX2 variants or the baseline; a mirrored baseline row takes its source
// reversed.
KeyRowFn PickKeyRow(bool avx2, bool bgra, int alpha, bool spill, bool correct, bool linear, bool mirror) {
  static constexpr auto avx2Rows = Avx2Table(std::make_integer_sequence<int, 4 * kVariants>{});
  static constexpr auto baseRows = BaseTable(std::make_integer_sequence<int, kVariants>{});
  const int i = (bgra ? 1 : 0) | (alpha << 1) | (spill ? 8 : 0) | (correct ? 16 : 0);
  if (!avx2) return baseRows[size_t(i)];
  return avx2Rows[size_t(i | (mirror ? kMirroredVariant : 0) | (correct && linear ? kLinearCorrectionVariant : 0))];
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
  // Each band thread keeps the tables of the last settings it saw. (The AVX2 rows of a correction
  // without gamma work it out as a line and read the tables only for their last W % 8 texels.)
  const bool correct = p.color[0] != 1.f || p.color[1] != 1.f || p.color[2] != 1.f || p.contrast != 1.f ||
                       p.brightness != 0.f || !(p.gamma == 1.f || p.gamma <= 1e-6f);
  const bool linear = p.gamma == 1.f || p.gamma <= 1e-6f;
  const bool avx2 = pexon::soft::kernel::UseAvx2();
  struct CorrectionTables {
    bool made = false;
    float settings[6] = {};
    float values[3 * 256];
  };
  thread_local CorrectionTables tables;
  if (correct) {
    const float settings[6] = {p.color[0], p.color[1], p.color[2], p.contrast, p.brightness, p.gamma};
    if (!tables.made || std::memcmp(settings, tables.settings, sizeof settings) != 0) {
      const float invGamma = p.gamma > 1e-6f ? 1.f / p.gamma : 1.f;
      for (int c = 0; c < 3; ++c) {
        for (int v = 0; v < 256; ++v) {
          float f = float(v) / 255.f * p.color[c];
          f = (f - 0.5f) * p.contrast + 0.5f + p.brightness;
          f = Clamp01(f);
          if (invGamma != 1.f) f = std::pow(f, invGamma);
          tables.values[256 * c + v] = f * 255.f;
        }
      }
      std::memcpy(tables.settings, settings, sizeof settings);
      tables.made = true;
    }
  }
  const bool keyOff = p.keyOff != 0;
  const bool spillOn = p.spillOn != 0 && !keyOff;
  KeyConsts k;
  k.kcb = p.keyCbCr[0], k.kcr = p.keyCbCr[1];
  k.similarity = p.similarity;
  k.invSmooth = 1.f / std::max(p.smoothness, 1e-6f);
  k.invSpill = 1.f / std::max(p.spill, 1e-6f);
  k.rootInvSmooth = std::sqrt(k.invSmooth);
  // v / 255 x colour, contrast about 0.5, plus brightness: one line per channel.
  for (int c = 0; c < 3; ++c) k.lineScale[c] = p.color[c] * p.contrast / 255.f;
  k.lineOffset = 0.5f - 0.5f * p.contrast + p.brightness;
  k.rootInvSpill = std::sqrt(k.invSpill);
  k.clip = std::clamp(p.clip, 0.f, 0.999f);
  k.invClip = 1.f / (1.f - k.clip);
  k.opacity = Clamp01(p.color[3]);
  k.lut = tables.values;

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
  const KeyRowFn keyRow =
      PickKeyRow(avx2, in.format == kPxFormatBGRA8Unorm, alphaSource, spillOn, correct, linear, mirror);
  const bool reverseFirst = mirror && !avx2;
  std::vector<uint32_t> reversed(reverseFirst ? size_t(W) : 0);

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

    if (reverseFirst) {
      ReverseRow(src, reversed.data(), W);
      src = reinterpret_cast<const uint8_t*>(reversed.data());
    }
    keyRow(src, dst, W, k, F);
  }
}
