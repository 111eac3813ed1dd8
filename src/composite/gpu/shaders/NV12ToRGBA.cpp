// Converts a bi-planar 4:2:0 YCbCr frame (the hardware decoder's NV12) into a BGRA texture.
//
// Bindings: texture 0 the luma plane (one 8-bit channel), texture 1 the interleaved chroma plane
// (two 8-bit channels, half size), texture 2 the BGRA output; buffer 0 a 16-byte block whose
// first word is 1 for full-range input and 0 for video range. One thread per output pixel.
//
// Colour matrix: BT.709 (decoded video is HD material). Each output pixel takes the chroma sample
// of its 2x2 block. Integer arithmetic in 1/8192 over contiguous rows: 16 pixels a step with AVX2,
// the rest (and CPUs without it) one pixel at a time with the same coefficients and rounding.
#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PEXON_NV12_X86 1
#endif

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
// scaled to full swing first for video range (255 / 224) and the luma (255 / 219). Every
// coefficient fits 16 signed bits, so the vector path multiplies word pairs.
constexpr double kRv = 1.5748, kGu = 0.187324, kGv = 0.468124, kBu = 1.8556;
constexpr int kShift = 13;

constexpr int32_t Fixed(double v) { return int32_t(v * double(1 << kShift) + (v >= 0 ? 0.5 : -0.5)); }

constexpr Coefficients kVideo{Fixed(255.0 / 219.0), 16, Fixed(kRv * 255.0 / 224.0), Fixed(kGu * 255.0 / 224.0),
                              Fixed(kGv * 255.0 / 224.0), Fixed(kBu * 255.0 / 224.0)};
constexpr Coefficients kFull{Fixed(1.0), 0, Fixed(kRv), Fixed(kGu), Fixed(kGv), Fixed(kBu)};
static_assert(kVideo.cbB < 32768 && kVideo.yMul < 32768, "coefficients fit 16 signed bits");

inline uint8_t ToByte(int32_t v) {
  v = (v + (1 << (kShift - 1))) >> kShift;
  return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Pixels [from, width) of one row.
void RowTail(const Coefficients& k, const uint8_t* yRow, const uint8_t* cRow, uint8_t* o, int from, int width,
             int lastChromaX) {
  for (int x = from; x < width; ++x) {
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

#ifdef PEXON_NV12_X86
constexpr int WordPair(int32_t low, int32_t high) {
  return int(uint32_t(uint16_t(int16_t(low))) | (uint32_t(uint16_t(int16_t(high))) << 16));
}

#define PEXON_AVX2 __attribute__((target("avx2")))

struct Avx2Constants {
  __m256i yMul, yBias, toR, toG, toB, half, alpha, firstPairs, lastPairs, interleave;
};

// Eight pixels: luma from the low 8 bytes of `lumaBytes`, the chroma terms per pixel given.
PEXON_AVX2 inline void EightPixels(const Avx2Constants& c, __m128i lumaBytes, __m256i r, __m256i g, __m256i b,
                                   uint8_t* out) {
  const __m256i yy = _mm256_add_epi32(_mm256_madd_epi16(_mm256_cvtepu8_epi32(lumaBytes), c.yMul), c.yBias);
  const __m256i bv = _mm256_srai_epi32(_mm256_add_epi32(yy, b), kShift);
  const __m256i gv = _mm256_srai_epi32(_mm256_add_epi32(yy, g), kShift);
  const __m256i rv = _mm256_srai_epi32(_mm256_add_epi32(yy, r), kShift);
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(bv, gv), _mm256_packs_epi32(rv, c.alpha));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(bytes, c.interleave));
}

// 16 pixels a step while the chroma row has the step's eight pairs. Chroma terms come per pair
// from one multiply-add of the (Cb, Cr) words and are then doubled out to the pair's two pixels;
// the packs clamp to bytes and a shuffle interleaves B, G, R, A. Returns the pixels done.
PEXON_AVX2 int RowAvx2(const Coefficients& k, const uint8_t* yRow, const uint8_t* cRow, uint8_t* o, int width) {
  Avx2Constants c;
  c.yMul = _mm256_set1_epi32(k.yMul);
  c.yBias = _mm256_set1_epi32((1 << (kShift - 1)) - k.yOffset * k.yMul);
  c.toR = _mm256_set1_epi32(WordPair(0, k.crR));
  c.toG = _mm256_set1_epi32(WordPair(-k.cbG, -k.crG));
  c.toB = _mm256_set1_epi32(WordPair(k.cbB, 0));
  c.half = _mm256_set1_epi16(128);
  c.alpha = _mm256_set1_epi32(255);
  c.firstPairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  c.lastPairs = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  // Per 128-bit lane the packs leave B0-3 G0-3 R0-3 A0-3; this makes B G R A per pixel.
  c.interleave = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6,
                                  10, 14, 3, 7, 11, 15);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow + x));
    const __m256i chroma =
        _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cRow + x))), c.half);
    const __m256i r = _mm256_madd_epi16(chroma, c.toR), g = _mm256_madd_epi16(chroma, c.toG);
    const __m256i b = _mm256_madd_epi16(chroma, c.toB);
    EightPixels(c, luma, _mm256_permutevar8x32_epi32(r, c.firstPairs), _mm256_permutevar8x32_epi32(g, c.firstPairs),
                _mm256_permutevar8x32_epi32(b, c.firstPairs), o + 4 * x);
    EightPixels(c, _mm_srli_si128(luma, 8), _mm256_permutevar8x32_epi32(r, c.lastPairs),
                _mm256_permutevar8x32_epi32(g, c.lastPairs), _mm256_permutevar8x32_epi32(b, c.lastPairs), o + 4 * x + 32);
  }
  return x;
}
#endif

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
  // The vector steps read 16 chroma bytes at x, so they stop where the chroma row ends.
  const int vectorWidth = std::min(width, 2 * chroma.width);
#ifdef PEXON_NV12_X86
  const bool avx2 = UseAvx2();
#endif
  for (uint32_t y = rowBegin; y < yEnd; ++y) {
    const uint8_t* yRow = Row(luma, int(y));
    const uint8_t* cRow = Row(chroma, std::min(int(y) >> 1, chroma.height - 1));
    uint8_t* o = Row(out, int(y));
    int done = 0;
#ifdef PEXON_NV12_X86
    if (avx2) done = RowAvx2(k, yRow, cRow, o, vectorWidth);
#endif
    RowTail(k, yRow, cRow, o, done, width, lastChromaX);
  }
}
