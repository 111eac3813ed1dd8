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

#include "BenchPhoto.h"
#include "composite/CompositeEngine.h"
#include "composite/ImagePreparation.h"

namespace {

// The photo, written once.
const std::string& PhotoPath() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "pexon-bench-photo-4000x3000.jpg").string();
    bench_photo::WritePhotoJpeg(p);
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
