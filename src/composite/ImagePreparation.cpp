/*
 * Scales an 8-bit BGRA picture to a layer box and returns pixels of exactly the box's size, plus a
 * cache key naming the box and fit. Cover scales until both sides reach the box and then crops the
 * centre. Contain scales until the picture fits and centres it on transparent black. Fill
 * stretches.
 */
#include "composite/ImagePreparation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

namespace pexon::image {

namespace {

constexpr const char* kBadBox = "Image preparation requires positive box dimensions";

void CheckBox(const ImagePreparation& p) {
  if (p.width <= 0 || p.height <= 0) throw std::invalid_argument(kBadBox);
}

}  // namespace

std::string ImagePreparation::key(const std::string& resource) const {
  CheckBox(*this);
  const char* suffix = fit == 1 ? "_cover" : fit == 2 ? "_fill" : "_contain";
  return resource + "_" + std::to_string(width) + "x" + std::to_string(height) + suffix;
}

PreparedImage PrepareImage(const cv::Mat& source, const ImagePreparation& preparation) {
  CheckBox(preparation);
  if (source.empty() || source.type() != CV_8UC4) {
    throw std::invalid_argument("Image preparation requires nonempty 8-bit BGRA pixels");
  }
  const int W = preparation.width, H = preparation.height;
  PreparedImage result;
  result.sourceSize = cv::Size(source.cols, source.rows);

  int w = W, h = H;
  if (preparation.fit != 2) {
    const double sa = double(source.cols) / double(source.rows);
    const double ba = double(W) / double(H);
    if (preparation.fit == 1) {
      if (sa > ba) {
        // Cover rounds up so the scaled picture never falls short of the box. A 1600x900 source in
        // a 400x400 box gives 712x400, cropped from x 156.
        w = int(std::ceil(H * sa));
        h = H;
      } else {
        w = W;
        h = int(std::ceil(W / sa));
      }
    } else if (sa > ba) {
      w = W;
      // Contain truncates, so no scaled side exceeds the box. The floor of 1 below keeps an
      // extreme aspect ratio from giving an empty size.
      h = int(W / sa);
    } else {
      w = int(H * sa);
      h = H;
    }
    w = std::max(w, 1);
    h = std::max(h, 1);
  }

  cv::Mat resized;
  if (w == source.cols && h == source.rows) {
    resized = source;
  } else {
    const bool shrinks = source.cols > w || source.rows > h;
    cv::resize(source, resized, cv::Size(w, h), 0, 0, shrinks ? cv::INTER_AREA : cv::INTER_LINEAR);
  }

  if (w == W && h == H) {
    // A source already of the box's size is not resized; copy it so the result owns its pixels.
    result.pixels = resized.data == source.data ? source.clone() : resized;
  } else if (preparation.fit == 1) {
    result.pixels = resized(cv::Rect((w - W) / 2, (h - H) / 2, W, H)).clone();
  } else {
    result.pixels = cv::Mat(H, W, CV_8UC4, cv::Scalar::all(0));
    // The two gaps differ by at most one pixel, with the extra pixel going to the right or bottom.
    resized.copyTo(result.pixels(cv::Rect((W - w) / 2, (H - h) / 2, w, h)));
  }
  return result;
}

}  // namespace pexon::image
