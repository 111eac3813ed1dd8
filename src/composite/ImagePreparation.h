#pragma once
// Preparing a picture for a layer box: scaled to cover, contain or fill the box, then cropped or
// letter-boxed to exactly the box.
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

namespace pexon::image {

struct ImagePreparation {
  int32_t width = 0;   // box, pixels, > 0
  int32_t height = 0;  // box, pixels, > 0
  int32_t fit = 0;     // 0 contain, 1 cover, 2 fill; anything else contains

  // resource + "_" + width + "x" + height + "_cover" / "_fill" / "_contain". Throws
  // std::invalid_argument for a box that is not positive.
  std::string key(const std::string& resource) const;
};

struct PreparedImage {
  cv::Mat pixels;       // 8-bit BGRA owning its buffer
  cv::Size sourceSize;  // the picture's size before scaling
};

// Throws std::invalid_argument for a box that is not positive or a source that is empty or not
// 8-bit BGRA.
PreparedImage PrepareImage(const cv::Mat& source, const ImagePreparation& preparation);

}  // namespace pexon::image
