// Preparing a 4000x3000 JPEG photo for a 1920x1080 layer box: decoding into premultiplied BGRA
// plus scaling (what a picture-preparation thread does for an uncached layer), and the scaling
// alone for each box rule.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "composite/CompositeEngine.h"
#include "composite/ImagePreparation.h"

namespace {

// A photo-like picture: smooth gradients with some noise, so the JPEG is of realistic size.
const std::string& PhotoPath() {
  static const std::string path = [] {
    cv::Mat photo(3000, 4000, CV_8UC3);
    for (int y = 0; y < photo.rows; ++y)
      for (int x = 0; x < photo.cols; ++x)
        photo.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(x * 255 / 4000), uint8_t(y * 255 / 3000), uint8_t((x + y) & 255));
    cv::Mat noise(photo.size(), CV_8UC3);
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(12));
    photo += noise;
    const std::string p = (std::filesystem::temp_directory_path() / "pexon-bench-photo-4000x3000.jpg").string();
    cv::imwrite(p, photo, {cv::IMWRITE_JPEG_QUALITY, 90});
    return p;
  }();
  return path;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void BM_DecodeAndPrepareJpeg(benchmark::State& state) {
  CompositeEngine engine{CompositeEngine::ImageLoader()};
  const std::wstring path = Wide(PhotoPath());
  const pexon::image::ImagePreparation box{1920, 1080, int32_t(state.range(0))};
  for (auto _ : state) {
    cv::Mat picture;
    if (!engine.loadAssetFromPath(path, picture)) state.SkipWithError("decode failed");
    auto prepared = pexon::image::PrepareImage(picture, box);
    benchmark::DoNotOptimize(prepared.pixels.data);
  }
}
BENCHMARK(BM_DecodeAndPrepareJpeg)->Arg(1)->Arg(0)->ArgName("fit")->Unit(benchmark::kMillisecond);

void BM_PrepareDecodedPhoto(benchmark::State& state) {
  CompositeEngine engine{CompositeEngine::ImageLoader()};
  cv::Mat picture;
  engine.loadAssetFromPath(Wide(PhotoPath()), picture);
  const pexon::image::ImagePreparation box{1920, 1080, int32_t(state.range(0))};
  for (auto _ : state) {
    auto prepared = pexon::image::PrepareImage(picture, box);
    benchmark::DoNotOptimize(prepared.pixels.data);
  }
}
BENCHMARK(BM_PrepareDecodedPhoto)->Arg(1)->Arg(0)->Arg(2)->ArgName("fit")->Unit(benchmark::kMillisecond);

}  // namespace
