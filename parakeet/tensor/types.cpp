// Element types: sizes, file-type codes and the conversions between binary16, Q8_0 and float.
#include "parakeet/tensor/tensor.h"
#include "platform/gpu/soft/KernelMath.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace pexon::tensor {

// Returns false when CPUID leaf 1 is unavailable or lacks any of F16C, AVX or OSXSAVE. OSXSAVE is
// checked first because XGETBV is only legal to execute when it is set.
bool CpuHasF16c() {
  // Read from CPUID directly: not every compiler's __builtin_cpu_supports knows "f16c".
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool f16c = (c & bit_F16C) != 0, avx = (c & bit_AVX) != 0, osxsave = (c & bit_OSXSAVE) != 0;
  if (!f16c || !avx || !osxsave) return false;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 0x6) == 0x6;  // the OS saves the SSE and AVX registers
}

namespace {

// One Q8_0 block: a binary16 scale d, then kQ8BlockSize signed quants, each standing for d *
// qs[j]. The assert fixes the block at 2 + 32 bytes, so kQ8BlockSize is 32 and no padding may
// appear.
struct Q8Block {
  uint16_t d;
  int8_t qs[kQ8BlockSize];
};
static_assert(sizeof(Q8Block) == 34, "Q8_0 block layout");

// The function-local static runs the CPUID probe once, thread-safely, on first use.
bool HasF16c() {
  static const bool has = CpuHasF16c();
  return has;
}

// The target attribute compiles AVX and F16C code without global flags, so this must only run
// after HasF16c() is true. The scalar tail covers an n that is not a multiple of 8; for example, n
// = 20 takes two vector steps and four scalar ones.
__attribute__((target("avx,f16c"))) void Fp16ToFp32RowF16c(const uint16_t* in, float* out,
                                                           int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = Fp16ToFp32(in[i]);
}

__attribute__((target("avx,f16c"))) void Fp32ToFp16RowF16c(const float* in, uint16_t* out,
                                                           int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Round-to-nearest-even here matches the scalar Fp32ToFp16 used for the tail, so a result does
    // not depend on where it falls in the row.
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) out[i] = Fp32ToFp16(in[i]);
}

}  // namespace

bool TypeSupported(int number) {
  return number == 0 || number == 1 || number == 8 || number == 26;
}

const char* TypeName(Type type) {
  switch (type) {
    case Type::F32: return "f32";
    case Type::F16: return "f16";
    case Type::Q8_0: return "q8_0";
    case Type::I32: return "i32";
  }
  return "?";
}

// For Q8_0 this is the size of one 32-element block, not of one element; RowSize relies on that.
size_t TypeSize(Type type) {
  switch (type) {
    case Type::F32: return 4;
    case Type::F16: return 2;
    case Type::Q8_0: return sizeof(Q8Block);
    case Type::I32: return 4;
  }
  return 0;
}

int64_t BlockSize(Type type) { return type == Type::Q8_0 ? kQ8BlockSize : 1; }

// Integer division drops a partial block: a Q8_0 row of 70 elements counts 2 blocks, or 68 bytes.
size_t RowSize(Type type, int64_t n) {
  return TypeSize(type) * static_cast<size_t>(n / BlockSize(type));
}

// For any unlisted code, *out is left untouched.
bool TypeFromFileType(int code, Type* out) {
  switch (code) {
    case 0: *out = Type::F32; return true;
    case 1: *out = Type::F16; return true;
    case 7: *out = Type::Q8_0; return true;
    default: return false;
  }
}

// The binary16 conversions are the ones the soft GPU's kernels use (round to nearest even).
float Fp16ToFp32(uint16_t h) { return soft::kernel::HalfToFloat(h); }
uint16_t Fp32ToFp16(float f) { return soft::kernel::FloatToHalf(f); }

void Fp16ToFp32Row(const uint16_t* in, float* out, int64_t n) {
  if (HasF16c()) {
    Fp16ToFp32RowF16c(in, out, n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) out[i] = Fp16ToFp32(in[i]);
}

void Fp32ToFp16Row(const float* in, uint16_t* out, int64_t n) {
  if (HasF16c()) {
    Fp32ToFp16RowF16c(in, out, n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) out[i] = Fp32ToFp16(in[i]);
}

// Only n / 32 whole blocks are written; for example, d = 0.5 and qs[j] = -6 give -3.0.
void Q8_0ToFp32Row(const void* in, float* out, int64_t n) {
  const Q8Block* blocks = static_cast<const Q8Block*>(in);
  const int64_t nb = n / kQ8BlockSize;
  for (int64_t b = 0; b < nb; ++b) {
    const float d = Fp16ToFp32(blocks[b].d);
    for (int j = 0; j < kQ8BlockSize; ++j) out[b * kQ8BlockSize + j] = d * blocks[b].qs[j];
  }
}

// The scale maps the block's largest magnitude to ±127. For example, amax 2.54 gives d 0.02, so
// 1.0 becomes lround(50) = 50.
void Fp32ToQ8_0Row(const float* in, void* out, int64_t n) {
  Q8Block* blocks = static_cast<Q8Block*>(out);
  const int64_t nb = n / kQ8BlockSize;
  for (int64_t b = 0; b < nb; ++b) {
    float amax = 0.0f;
    for (int j = 0; j < kQ8BlockSize; ++j) amax = std::max(amax, std::fabs(in[b * kQ8BlockSize + j]));
    const float d = amax / 127.0f;
    // An all-zero block gets d = 0 and id = 0, so every quant is 0 and no division by zero
    // happens.
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    // The stored scale is rounded to binary16, while the quants use the unrounded id.
    blocks[b].d = Fp32ToFp16(d);
    for (int j = 0; j < kQ8BlockSize; ++j) {
      blocks[b].qs[j] = static_cast<int8_t>(std::lround(in[b * kQ8BlockSize + j] * id));
    }
  }
}

}  // namespace pexon::tensor
