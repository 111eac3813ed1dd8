#pragma once
// Camera pixel layouts (BGRA, BGR24, NV12, YUY2, planar YUV) to 8-bit BGRA. YUV layouts go
// through libswscale; one scaler is kept for as long as the layout's shape stays the same. Used
// by one thread at a time.
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

#include "camera/CameraFrame.h"

struct SwsContext;

namespace pexon::video {

class CameraPixelConverter {
 public:
  CameraPixelConverter() = default;
  ~CameraPixelConverter();
  CameraPixelConverter(const CameraPixelConverter&) = delete;
  CameraPixelConverter& operator=(const CameraPixelConverter&) = delete;

  // Fills `out` with the layout's picture as 8-bit BGRA; false with the reason on failure.
  bool ToBgra(const pexon::camera::PixelLayout& layout, cv::Mat& out, std::string& reason);
  // Keeps or rebuilds the scaler for this layout and FFmpeg source pixel format.
  bool ensureScaler(const pexon::camera::PixelLayout& layout, int sourceFormat, std::string& reason);

 private:
  void freeScaler();

  SwsContext* scaler = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t sourceFormat = -1;
  std::uint32_t bt709 = 0;
  std::uint32_t fullRange = 0;
};

}  // namespace pexon::video
