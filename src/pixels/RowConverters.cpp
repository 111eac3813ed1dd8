/*
 * Converts one row of count pixels per call, either expanding 24-bit BGR to 32-bit BGRA or
 * reordering BGRA to RGBA. On x86 CPUs with SSSE3 the BGR expansion runs a vector loop first, and
 * a scalar loop then finishes the pixels from the index where the vector loop stopped.
 */
#include "pixels/RowConverters.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PEXON_ROWS_X86 1
#endif

namespace pexon::frame {

namespace {

// Converts pixels from index from up to count - 1; when from equals count it does nothing.
void Bgr24TailToBgra(const std::uint8_t* source, std::uint8_t* destination, int from, int count) {
  for (int i = from; i < count; ++i) {
    destination[4 * i + 0] = source[3 * i + 0];
    destination[4 * i + 1] = source[3 * i + 1];
    destination[4 * i + 2] = source[3 * i + 2];
    destination[4 * i + 3] = 255;
  }
}

#ifdef PEXON_ROWS_X86
// Four pixels per step: 16 bytes are loaded, 12 used, so a step runs only while 12 * i + 16 fits
// in the row's 3 * count bytes.
__attribute__((target("ssse3"))) int Bgr24ToBgraSsse3(const std::uint8_t* source,
                                                       std::uint8_t* destination, int count) {
  // Each 4-byte output group takes three source bytes plus a -1 lane, which the shuffle zeroes, so
  // the OR with alpha then sets byte 3 to 255.
  const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const long bytes = 3L * count;
  long i = 0;
  // Example: count 10 gives 30 bytes; steps run for i = 0 (16 <= 30) and i = 1 (28 <= 30) and stop
  // at i = 2 (40 > 30), so 8 pixels are done here and the tail converts pixels 8 and 9.
  for (; 12 * i + 16 <= bytes; ++i) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 12 * i));
    const __m128i out = _mm_or_si128(_mm_shuffle_epi8(in, shuffle), alpha);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + 16 * i), out);
  }
  return static_cast<int>(4 * i);
}

bool HasSsse3() {
  // The CPU check runs once per process and is cached in a function-local static.
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

}  // namespace

void ConvertBgr24RowToBgra(const std::uint8_t* source, std::uint8_t* destination, int count) {
  int done = 0;
#ifdef PEXON_ROWS_X86
  if (HasSsse3()) done = Bgr24ToBgraSsse3(source, destination, count);
#endif
  Bgr24TailToBgra(source, destination, done, count);
}

// All four bytes are read before any is written, so source and destination may be the same row.
void SwapBgraToRgbaRow(const std::uint8_t* source, std::uint8_t* destination, int count) {
  for (int i = 0; i < count; ++i) {
    const std::uint8_t b = source[4 * i + 0];
    const std::uint8_t g = source[4 * i + 1];
    const std::uint8_t r = source[4 * i + 2];
    const std::uint8_t a = source[4 * i + 3];
    destination[4 * i + 0] = r;
    destination[4 * i + 1] = g;
    destination[4 * i + 2] = b;
    destination[4 * i + 3] = a;
  }
}

}  // namespace pexon::frame
