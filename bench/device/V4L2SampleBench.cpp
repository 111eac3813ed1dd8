// Converting one 1080p camera sample (YUYV, MJPEG) into a pooled BGRA pixel buffer, beside the
// physical floor measured in the same run: one memcpy of a BGRA frame.
#include <benchmark/benchmark.h>
#include <linux/videodev2.h>

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "device/camera/v4l2/V4L2Session.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void BM_MemcpyFrame(benchmark::State& state) {
  // 1920 × 1080 × 4 = 8,294,400 bytes, the same size as the BGRA buffer that the conversions fill.
  std::vector<std::uint8_t> source(kWidth * kHeight * 4, 1), destination(source.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

// One converter and one format serve all iterations, while `out` and `loss` start empty on each
// iteration.
void Convert(benchmark::State& state, std::uint32_t pixelFormat, const std::vector<std::uint8_t>& sample) {
  pexon::camera::SampleConverter converter;
  pexon::v4l2::ActiveFormat format{pixelFormat, kWidth, kHeight, 0, 0};
  for (auto _ : state) {
    pexon::soft::Ref<pexon::soft::PixelBuffer> out;
    pexon::camera::PictureLoss loss{};
    // A failure ends the benchmark with an error instead of timing the failing path.
    if (!converter.Convert(format, sample.data(), sample.size(), out, loss)) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(out.get());
  }
}

void BM_YuyvSampleToPixelBuffer(benchmark::State& state) {
  // YUYV takes two bytes per pixel, so 1920 × 1080 × 2 = 4,147,200 bytes, seen as one row so that
  // randu fills all of it with values from 16 up to 235.
  std::vector<std::uint8_t> sample(kWidth * kHeight * 2);
  cv::Mat view(1, static_cast<int>(sample.size()), CV_8UC1, sample.data());
  cv::randu(view, cv::Scalar::all(16), cv::Scalar::all(235));
  Convert(state, V4L2_PIX_FMT_YUYV, sample);
}
BENCHMARK(BM_YuyvSampleToPixelBuffer)->Unit(benchmark::kMillisecond);

void BM_MjpegSampleToPixelBuffer(benchmark::State& state) {
  cv::Mat picture(kHeight, kWidth, CV_8UC3);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  // Blurring the noise makes the JPEG sample compress like a smoother picture rather than pure
  // noise.
  cv::GaussianBlur(picture, picture, cv::Size(9, 9), 0);
  std::vector<std::uint8_t> sample;
  cv::imencode(".jpg", picture, sample);
  Convert(state, V4L2_PIX_FMT_MJPEG, sample);
}
BENCHMARK(BM_MjpegSampleToPixelBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
