#pragma once
// Half floats for values in 0..1 (and small above), branch-free so loops vectorise: values below
// the smallest normal half become 0.
#include <cstdint>
#include <cstring>

namespace pexon::gpu::beauty {

inline uint16_t UnitToHalf(float f) {
  f = f < 0.f ? 0.f : (f > 65000.f ? 65000.f : f);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint32_t rounded = bits + 0x00000FFFu + ((bits >> 13) & 1u);
  const uint32_t half = (rounded >> 13) - ((127u - 15u) << 10);
  return bits < 0x38800000u ? uint16_t(0) : uint16_t(half);
}

inline float HalfToUnit(uint16_t h) {
  const uint32_t bits = (uint32_t(h & 0x7FFFu) << 13) + ((127u - 15u) << 23);
  float f;
  std::memcpy(&f, &bits, 4);
  return (h & 0x7C00u) == 0 ? 0.f : f;
}

}  // namespace pexon::gpu::beauty
