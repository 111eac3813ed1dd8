#pragma once
// A photo-like 4000x3000 picture for the benchmarks: smooth gradients with some noise, so its
// JPEG is of realistic size; written as a JPEG of quality 90.
#include <cstdint>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace bench_photo {

inline void WritePhotoJpeg(const std::filesystem::path& file) {
  cv::Mat photo(3000, 4000, CV_8UC3);
  for (int y = 0; y < photo.rows; ++y)
    for (int x = 0; x < photo.cols; ++x)
      photo.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x * 255 / 4000), uint8_t(y * 255 / 3000), uint8_t((x + y) & 255));
  cv::Mat noise(photo.size(), CV_8UC3);
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(12));
  photo += noise;
  cv::imwrite(file.string(), photo, {cv::IMWRITE_JPEG_QUALITY, 90});
}

}  // namespace bench_photo
