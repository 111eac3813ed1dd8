/*
 * Converts between half and single floats, and reads, writes and samples texels of a PxTextureView
 * in every format of the ABI, as inline code that both kernels and the runtime compile in.
 * ReadTexel and WriteTexel find a texel through Row and the format's stride, then convert with
 * HalfToFloat, FloatToHalf or UnitToByte. Sample turns normalised coordinates into texel indices,
 * maps them through AddressTexel and blends ReadTexel results. ReadTexel and WriteTexel check no
 * bounds and no null data, so callers must pass coordinates inside the texture.
 */
#pragma once
// Small inline helpers for kernels and for the runtime itself: half floats and texel access.
// Header-only and dependency-free, so shader libraries can use it.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/gpu/soft/KernelAbi.h"

namespace pexon::soft::kernel {

// Rebuilds the float bit pattern field by field: the sign moves from bit 15 to bit 31, the 5-bit
// exponent is rebiased from 15 to 127, and the 10-bit mantissa moves up 13 bits. For example,
// 0x3C00 has exp 15 and mant 0, which gives exponent 127 and 1.0f.
inline float HalfToFloat(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // A half subnormal is mant * 2^-24. The exponent starts at 113 and drops once for each left
      // shift until the implicit bit 0x400 appears. For example, mant 1 needs 10 shifts, which
      // gives exponent 103, or 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FFu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    // Infinity keeps a zero mantissa, and a NaN keeps its payload bits, moved up into the float
    // mantissa.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Rounds to nearest, ties to even, in both the normal and the subnormal range. It works on the
// magnitude bits and puts the sign back at the end.
inline uint16_t FloatToHalf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
  const uint32_t absBits = bits & 0x7FFFFFFFu;
  if (absBits >= 0x7F800000u) {  // inf or nan
    // Any NaN gets mantissa bit 0x200, so it stays a NaN instead of turning into infinity; its
    // payload is dropped.
    return uint16_t(sign | 0x7C00u | (absBits > 0x7F800000u ? 0x200u : 0u));
  }
  // 0x477FF000 lies halfway between 65504, the largest half, and 65536. From there up the rounded
  // value cannot fit, and the tie itself rounds up from the odd mantissa 0x3FF.
  if (absBits >= 0x477FF000u) return uint16_t(sign | 0x7C00u);  // overflow to inf
  // Below 0x38800000 (2^-14, the smallest normal half) the result is a half subnormal in steps of
  // 2^-24.
  if (absBits < 0x38800000u) {                                   // subnormal or zero
    // Below 2^-25, half the smallest subnormal, the value becomes a signed zero. Exactly 2^-25
    // goes on and ties to the even value 0.
    if (absBits < 0x33000000u) return sign;
    const uint32_t exp = absBits >> 23;
    const uint32_t mant = (absBits & 0x7FFFFFu) | 0x800000u;
    // The float is mant * 2^(exp-150), so shifting right by 126 - exp counts units of 2^-24. For
    // example, 2^-15 has exp 112 and shift 14, which gives 0x800000 >> 14 = 0x200.
    const uint32_t shift = 126 - exp;  // 14..24
    uint32_t half = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t mid = 1u << (shift - 1);
    // If rounding up carries into 0x400, the result is the smallest normal half, which is the
    // right encoding.
    if (rem > mid || (rem == mid && (half & 1u))) ++half;
    return uint16_t(sign | half);
  }
  // Subtracting 112 << 23 rebiases the exponent in place, and dropping 13 bits gives the half
  // layout. For example, 0x3F800000 becomes 0x07800000, then 0x3C00. A rounding carry into the
  // exponent stays correct.
  uint32_t half = ((absBits - 0x38000000u) >> 13);
  const uint32_t rem = absBits & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
  return uint16_t(sign | half);
}

// Whether kernels take their AVX2 variants: when the CPU has AVX2 and FMA, unless
// PEXON_SOFT_GPU_NO_AVX2=1 asks for the baseline (SSE2) ones. Read per dispatch, so tests can run
// both variants of a kernel in one process.
inline bool UseAvx2() {
  static const bool cpu = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (!cpu) return false;
  const char* v = std::getenv("PEXON_SOFT_GPU_NO_AVX2");
  return v == nullptr || v[0] != '1';
}

// The row offset is computed in 64 bits, so tall textures with wide rows do not overflow int.
inline uint8_t* Row(const PxTextureView& t, int y) { return t.data + int64_t(y) * t.bytesPerRow; }

inline uint8_t UnitToByte(float v) {
  v = v < 0.f ? 0.f : (v > 1.f ? 1.f : v);
  // Adding 0.5 before truncation rounds to the nearest byte; for example, 0.5 * 255 + 0.5 = 128.
  return uint8_t(v * 255.f + 0.5f);
}

// Reads texel (x, y) as RGBA floats 0..1 (channels the format lacks read 0, alpha 1).
inline void ReadTexel(const PxTextureView& t, int x, int y, float rgba[4]) {
  const uint8_t* p = Row(t, y);
  switch (t.format) {
    case kPxFormatBGRA8Unorm:
      p += 4 * x;
      // BGRA8 stores blue first, so bytes 2 and 0 go to red and blue.
      rgba[0] = p[2] / 255.f, rgba[1] = p[1] / 255.f, rgba[2] = p[0] / 255.f, rgba[3] = p[3] / 255.f;
      return;
    case kPxFormatRGBA8Unorm:
      p += 4 * x;
      rgba[0] = p[0] / 255.f, rgba[1] = p[1] / 255.f, rgba[2] = p[2] / 255.f, rgba[3] = p[3] / 255.f;
      return;
    case kPxFormatR8Unorm:
      rgba[0] = p[x] / 255.f, rgba[1] = 0.f, rgba[2] = 0.f, rgba[3] = 1.f;
      return;
    case kPxFormatRG8Unorm:
      p += 2 * x;
      rgba[0] = p[0] / 255.f, rgba[1] = p[1] / 255.f, rgba[2] = 0.f, rgba[3] = 1.f;
      return;
    case kPxFormatRGBA16Float: {
      uint16_t h[4];
      std::memcpy(h, p + 8 * x, 8);
      for (int c = 0; c < 4; ++c) rgba[c] = HalfToFloat(h[c]);
      return;
    }
    case kPxFormatR16Float: {
      uint16_t h;
      std::memcpy(&h, p + 2 * x, 2);
      rgba[0] = HalfToFloat(h), rgba[1] = 0.f, rgba[2] = 0.f, rgba[3] = 1.f;
      return;
    }
    case kPxFormatRG16Float: {
      uint16_t h[2];
      std::memcpy(h, p + 4 * x, 4);
      rgba[0] = HalfToFloat(h[0]), rgba[1] = HalfToFloat(h[1]), rgba[2] = 0.f, rgba[3] = 1.f;
      return;
    }
    case kPxFormatR32Float:
      // memcpy reads the float without assuming that the row is aligned for float.
      std::memcpy(rgba, p + 4 * x, 4);
      rgba[1] = 0.f, rgba[2] = 0.f, rgba[3] = 1.f;
      return;
    case kPxFormatRGBA32Float:
      std::memcpy(rgba, p + 16 * x, 16);
      return;
    // Unknown formats read as opaque black.
    default:
      rgba[0] = rgba[1] = rgba[2] = 0.f, rgba[3] = 1.f;
  }
}

// Writes RGBA floats to texel (x, y); 8-bit formats clamp to 0..1 and round.
inline void WriteTexel(const PxTextureView& t, int x, int y, const float rgba[4]) {
  uint8_t* p = Row(t, y);
  switch (t.format) {
    case kPxFormatBGRA8Unorm:
      p += 4 * x;
      p[0] = UnitToByte(rgba[2]), p[1] = UnitToByte(rgba[1]), p[2] = UnitToByte(rgba[0]), p[3] = UnitToByte(rgba[3]);
      return;
    case kPxFormatRGBA8Unorm:
      p += 4 * x;
      for (int c = 0; c < 4; ++c) p[c] = UnitToByte(rgba[c]);
      return;
    case kPxFormatR8Unorm:
      p[x] = UnitToByte(rgba[0]);
      return;
    case kPxFormatRG8Unorm:
      p[2 * x] = UnitToByte(rgba[0]), p[2 * x + 1] = UnitToByte(rgba[1]);
      return;
    case kPxFormatRGBA16Float: {
      uint16_t h[4];
      for (int c = 0; c < 4; ++c) h[c] = FloatToHalf(rgba[c]);
      std::memcpy(p + 8 * x, h, 8);
      return;
    }
    case kPxFormatR16Float: {
      const uint16_t h = FloatToHalf(rgba[0]);
      std::memcpy(p + 2 * x, &h, 2);
      return;
    }
    case kPxFormatRG16Float: {
      const uint16_t h[2] = {FloatToHalf(rgba[0]), FloatToHalf(rgba[1])};
      std::memcpy(p + 4 * x, h, 4);
      return;
    }
    case kPxFormatR32Float:
      std::memcpy(p + 4 * x, rgba, 4);
      return;
    case kPxFormatRGBA32Float:
      std::memcpy(p + 16 * x, rgba, 16);
      return;
    // Unknown formats write nothing.
    default:
      return;
  }
}

// Indices inside [0, size) pass through. Repeat wraps the others: for -1 with size 4, -1 % 4 is
// -1, plus 4 gives 3. The other modes clamp to the nearest edge, and ClampToZero also sets zero so
// the caller uses transparent black. zero is only ever set, so one flag covers both axes.
inline int AddressTexel(int i, int size, uint32_t mode, bool& zero) {
  if (i >= 0 && i < size) return i;
  if (mode == kPxAddressRepeat) {
    i %= size;
    return i < 0 ? i + size : i;
  }
  if (mode == kPxAddressClampToZero) zero = true;
  return i < 0 ? 0 : size - 1;
}

// Samples at normalised coordinates (u, v) with the sampler's magnification filter.
inline void Sample(const PxTextureView& t, const PxSamplerView& s, float u, float v, float rgba[4]) {
  // Subtracting 0.5 puts texel centres on whole numbers; for example, u = 0.5 / width lands
  // exactly on the centre of texel 0.
  const float fx = u * float(t.width) - 0.5f;
  const float fy = v * float(t.height) - 0.5f;
  if (s.magFilter == kPxFilterNearest) {
    bool zero = false;
    // floor(fx + 0.5) picks the texel with the nearest centre; for example, u = 0.3 at width 4
    // gives fx = 0.7 and index 1.
    const int x = AddressTexel(int(std::floor(fx + 0.5f)), t.width, s.addressS, zero);
    const int y = AddressTexel(int(std::floor(fy + 0.5f)), t.height, s.addressT, zero);
    if (zero) {
      rgba[0] = rgba[1] = rgba[2] = rgba[3] = 0.f;
      return;
    }
    ReadTexel(t, x, y, rgba);
    return;
  }
  // Blends the 2x2 texels around (fx, fy), weighted by the fractional parts. For example, fx =
  // 1.25 gives texels 1 and 2 with weights 0.75 and 0.25. A ClampToZero neighbour is skipped and
  // adds nothing, so edges fade toward transparent black.
  const float x0f = std::floor(fx), y0f = std::floor(fy);
  const float ax = fx - x0f, ay = fy - y0f;
  const int xs[2] = {int(x0f), int(x0f) + 1};
  const int ys[2] = {int(y0f), int(y0f) + 1};
  const float wx[2] = {1.f - ax, ax}, wy[2] = {1.f - ay, ay};
  for (int c = 0; c < 4; ++c) rgba[c] = 0.f;
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      bool zero = false;
      const int x = AddressTexel(xs[i], t.width, s.addressS, zero);
      const int y = AddressTexel(ys[j], t.height, s.addressT, zero);
      if (zero) continue;
      float texel[4];
      ReadTexel(t, x, y, texel);
      const float w = wx[i] * wy[j];
      for (int c = 0; c < 4; ++c) rgba[c] += w * texel[c];
    }
  }
}

}  // namespace pexon::soft::kernel
