// Conversion of composed pictures into the camera's pixel buffers.
#include "output/vcam/CameraPixels.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PEXON_VCAM_X86 1
#endif

#include "platform/vcam_host/VCamHost.h"

namespace host = pexon::vcam_host;
using pexon::soft::PixelBuffer;

namespace pexon::mac_vcam {

namespace {
constexpr std::uint32_t kBGRA = pexon::soft::kFourCC_BGRA;
constexpr std::uint32_t k420v = pexon::soft::kFourCC_420v;

// The video-range BT.709 '420v' fill: luma per pixel, chroma the mean of each 2x2 block, in one pass
// over the source two rows at a time. Integer arithmetic: luma coefficients in 1/16384, chroma
// coefficients in 1/16384 on the sum of four samples (so 1/65536 of the mean).
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1.0 - kKr - kKb;
constexpr double kLumaScale = 219.0 / 255.0 * 16384.0, kChromaScale = 224.0 / 255.0 * 16384.0;
constexpr std::int32_t Round(double v) { return std::int32_t(v + (v >= 0 ? 0.5 : -0.5)); }
constexpr std::int32_t kYBias = (16 << 14) + (1 << 13), kCBias = (128 << 16) + (1 << 15);

// Coefficients by byte position in a pixel: `first` for byte 0, `green` for byte 1, `third` for
// byte 2 (byte 3, alpha, is not used).
struct Weights {
  std::int32_t first, green, third;
};
struct Matrix {
  Weights y, cb, cr;
};

constexpr Matrix MakeMatrix(bool redFirst) {
  const std::int32_t yR = Round(kKr * kLumaScale), yG = Round(kKg * kLumaScale), yB = Round(kKb * kLumaScale);
  // Chroma rows sum to zero, so a grey stays at exactly 128.
  const std::int32_t cbR = Round(-kKr / (2 * (1 - kKb)) * kChromaScale), cbB = Round(0.5 * kChromaScale);
  const std::int32_t crR = Round(0.5 * kChromaScale), crB = Round(-kKb / (2 * (1 - kKr)) * kChromaScale);
  const std::int32_t cbG = -cbR - cbB, crG = -crR - crB;
  if (redFirst) return Matrix{{yR, yG, yB}, {cbR, cbG, cbB}, {crR, crG, crB}};
  return Matrix{{yB, yG, yR}, {cbB, cbG, cbR}, {crB, crG, crR}};
}
constexpr Matrix kRgba = MakeMatrix(true), kBgra = MakeMatrix(false);

inline std::uint8_t Luma(const Weights& w, const std::uint8_t* p) {
  return std::uint8_t((w.first * p[0] + w.green * p[1] + w.third * p[2] + kYBias) >> 14);
}
inline std::uint8_t Chroma(const Weights& w, int first, int green, int third) {
  return std::uint8_t((w.first * first + w.green * green + w.third * third + kCBias) >> 16);
}

// Pixels [from, width) of one row pair; `from` and `width` are even.
void RowPairTail(const Matrix& m, const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                 std::uint8_t* uv, int from, int width) {
  for (int x = from; x < width; x += 2) {
    const std::uint8_t* a = s0 + 4 * x;
    const std::uint8_t* b = s1 + 4 * x;
    y0[x] = Luma(m.y, a), y0[x + 1] = Luma(m.y, a + 4);
    y1[x] = Luma(m.y, b), y1[x + 1] = Luma(m.y, b + 4);
    const int first = a[0] + a[4] + b[0] + b[4], green = a[1] + a[5] + b[1] + b[5], third = a[2] + a[6] + b[2] + b[6];
    uv[x] = Chroma(m.cb, first, green, third);
    uv[x + 1] = Chroma(m.cr, first, green, third);
  }
}

#ifdef PEXON_VCAM_X86
// Two 16-bit coefficients in one 32-bit lane, the low one for the pixel's byte 0 or 1.
constexpr int Pair(std::int32_t low, std::int32_t high) {
  return int((std::uint32_t(std::uint16_t(std::int16_t(low)))) | (std::uint32_t(std::uint16_t(std::int16_t(high))) << 16));
}

#define PEXON_AVX2 __attribute__((target("avx2")))

struct Avx2Weights {
  __m256i mask, yOuter, yInner, yBias, cOuter, cInner, cBias;
};

PEXON_AVX2 inline __m256i Outer(const Avx2Weights& w, __m256i pixels) { return _mm256_and_si256(pixels, w.mask); }
PEXON_AVX2 inline __m256i Inner(const Avx2Weights& w, __m256i pixels) {
  return _mm256_and_si256(_mm256_srli_epi32(pixels, 8), w.mask);
}
PEXON_AVX2 inline __m256i LumaOf(const Avx2Weights& w, __m256i outer, __m256i inner) {
  return _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(outer, w.yOuter), _mm256_madd_epi16(inner, w.yInner)), w.yBias),
      14);
}
// From the words of two rows summed: Cb in even lanes, Cr in odd ones.
PEXON_AVX2 inline __m256i ChromaOf(const Avx2Weights& w, __m256i outer, __m256i inner) {
  // Sums of horizontal pixel pairs, in both lanes of the pair.
  outer = _mm256_add_epi32(outer, _mm256_shuffle_epi32(outer, _MM_SHUFFLE(2, 3, 0, 1)));
  inner = _mm256_add_epi32(inner, _mm256_shuffle_epi32(inner, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(outer, w.cOuter), _mm256_madd_epi16(inner, w.cInner)), w.cBias),
      16);
}
// 16 results in two registers of 8, in order, to 16 bytes in order.
PEXON_AVX2 inline void StoreBytes(std::uint8_t* out, __m256i low, __m256i high) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), _MM_SHUFFLE(3, 1, 2, 0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
}
PEXON_AVX2 inline __m256i Load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// 16 pixels of a row pair per step. A pixel's 32-bit lane split into 16-bit words (byte 0, byte 2)
// and (byte 1, alpha) lets one multiply-add per pair give a weighted sum; chroma sums each 2x2
// block's words first, with Cb in even lanes and Cr in odd ones so the packed bytes come out
// interleaved as the chroma plane wants them. Returns the pixels done.
PEXON_AVX2 int RowPairAvx2(const Matrix& m, const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0,
                           std::uint8_t* y1, std::uint8_t* uv, int width) {
  Avx2Weights w;
  w.mask = _mm256_set1_epi32(0x00FF00FF);
  w.yOuter = _mm256_set1_epi32(Pair(m.y.first, m.y.third));
  w.yInner = _mm256_set1_epi32(Pair(m.y.green, 0));
  w.yBias = _mm256_set1_epi32(kYBias);
  const int cbOuter = Pair(m.cb.first, m.cb.third), crOuter = Pair(m.cr.first, m.cr.third);
  const int cbInner = Pair(m.cb.green, 0), crInner = Pair(m.cr.green, 0);
  w.cOuter = _mm256_setr_epi32(cbOuter, crOuter, cbOuter, crOuter, cbOuter, crOuter, cbOuter, crOuter);
  w.cInner = _mm256_setr_epi32(cbInner, crInner, cbInner, crInner, cbInner, crInner, cbInner, crInner);
  w.cBias = _mm256_set1_epi32(kCBias);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a0 = Load(s0 + 4 * x), b0 = Load(s0 + 4 * x + 32);
    const __m256i a1 = Load(s1 + 4 * x), b1 = Load(s1 + 4 * x + 32);
    const __m256i a0o = Outer(w, a0), a0i = Inner(w, a0), b0o = Outer(w, b0), b0i = Inner(w, b0);
    const __m256i a1o = Outer(w, a1), a1i = Inner(w, a1), b1o = Outer(w, b1), b1i = Inner(w, b1);
    StoreBytes(y0 + x, LumaOf(w, a0o, a0i), LumaOf(w, b0o, b0i));
    StoreBytes(y1 + x, LumaOf(w, a1o, a1i), LumaOf(w, b1o, b1i));
    StoreBytes(uv + x, ChromaOf(w, _mm256_add_epi16(a0o, a1o), _mm256_add_epi16(a0i, a1i)),
               ChromaOf(w, _mm256_add_epi16(b0o, b1o), _mm256_add_epi16(b0i, b1i)));
  }
  return x;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

bool Fill420v(PixelBuffer* buffer, const std::uint8_t* pixels, pexon::PixelOrder order, std::size_t stride) {
  const int width = buffer->Width(), height = buffer->Height();
  if (width % 2 != 0 || height % 2 != 0) return false;
  if (!buffer->Lock()) return false;
  const Matrix& m = order == pexon::PixelOrder::Rgba ? kRgba : kBgra;
  std::uint8_t* luma = buffer->BaseAddress(0);
  std::uint8_t* chroma = buffer->BaseAddress(1);
  const std::size_t lumaStride = buffer->BytesPerRow(0), chromaStride = buffer->BytesPerRow(1);
  for (int y = 0; y < height; y += 2) {
    const std::uint8_t* s0 = pixels + std::size_t(y) * stride;
    std::uint8_t* y0 = luma + std::size_t(y) * lumaStride;
    std::uint8_t* uv = chroma + std::size_t(y / 2) * chromaStride;
    int done = 0;
#ifdef PEXON_VCAM_X86
    if (HasAvx2()) done = RowPairAvx2(m, s0, s0 + stride, y0, y0 + lumaStride, uv, width);
#endif
    RowPairTail(m, s0, s0 + stride, y0, y0 + lumaStride, uv, done, width);
  }
  buffer->Unlock();
  buffer->SetAttachment(host::kAttachmentYCbCrMatrix, host::kItuR709);
  buffer->SetAttachment(host::kAttachmentColorPrimaries, host::kItuR709);
  buffer->SetAttachment(host::kAttachmentTransferFunction, host::kItuR709);
  return true;
}

bool FillBgra(PixelBuffer* buffer, const std::uint8_t* pixels, pexon::PixelOrder order, std::size_t sourceStride) {
  if (!buffer->Lock()) return false;
  const std::size_t width = std::size_t(buffer->Width()), height = std::size_t(buffer->Height());
  const std::size_t row = width * 4, stride = buffer->BytesPerRow(0);
  std::uint8_t* base = buffer->BaseAddress(0);
  if (order == pexon::PixelOrder::Bgra) {
    if (stride == row && sourceStride == row) {
      std::memcpy(base, pixels, row * height);
    } else {
      for (std::size_t y = 0; y < height; ++y) std::memcpy(base + y * stride, pixels + y * sourceStride, row);
    }
  } else {
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* s = pixels + y * sourceStride;
      std::uint8_t* d = base + y * stride;
      for (std::size_t x = 0; x < row; x += 4) {
        d[x] = s[x + 2];
        d[x + 1] = s[x + 1];
        d[x + 2] = s[x];
        d[x + 3] = s[x + 3];
      }
    }
  }
  buffer->Unlock();
  return true;
}
}  // namespace

bool CanFillCameraPixelBuffer(std::uint32_t pixelFormat, std::uint32_t width, std::uint32_t height) {
  if (pixelFormat == kBGRA) return true;
  if (pixelFormat == k420v) return width % 2 == 0 && height % 2 == 0;
  return false;
}

bool FillCameraPixelBuffer(PixelBuffer* buffer, const std::uint8_t* pixels, pexon::PixelOrder order, std::size_t stride) {
  if (buffer == nullptr || pixels == nullptr) return false;
  if (stride == 0) stride = std::size_t(buffer->Width()) * 4;
  if (buffer->PixelFormat() == kBGRA) return FillBgra(buffer, pixels, order, stride);
  if (buffer->PixelFormat() == k420v) return Fill420v(buffer, pixels, order, stride);
  return false;
}

}  // namespace pexon::mac_vcam
