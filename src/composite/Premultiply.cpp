/*
 * Premultiplies straight-alpha BGRA in place, scaling each colour channel by its alpha with an
 * exact rounded division by 255 and leaving alpha itself unchanged.
 */
#include "composite/Premultiply.h"

#include <cstdint>
#include <stdexcept>

namespace pexon::composite {

namespace {

// round(v / 255) for v in 0..65025, exactly.
inline uint8_t Div255(uint32_t v) { return uint8_t((v + 128u + ((v + 128u) >> 8)) >> 8); }

}  // namespace

void PremultiplyAlpha(cv::Mat& bgra) {
  if (bgra.empty()) return;
  if (bgra.type() != CV_8UC4) throw std::invalid_argument("premultiplying needs an 8-bit four-channel picture");
  // A continuous matrix is walked as one row of total() pixels; otherwise each row is walked
  // separately, so padding between rows is never touched.
  const int rows = bgra.isContinuous() ? 1 : bgra.rows;
  const size_t pixels = bgra.isContinuous() ? bgra.total() : size_t(bgra.cols);
  for (int y = 0; y < rows; ++y) {
    uint8_t* p = bgra.ptr<uint8_t>(y);
    for (size_t i = 0; i < pixels; ++i, p += 4) {
      const uint32_t a = p[3];
      p[0] = Div255(p[0] * a);
      p[1] = Div255(p[1] * a);
      p[2] = Div255(p[2] * a);
    }
  }
}

}  // namespace pexon::composite
