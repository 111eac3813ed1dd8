// The camera picture's CPU costs at 1920x1080 beside the physical floor, one memcpy of a frame:
// drawing through the CPU canvas (fit, zoom, mirror) and converting the common camera layouts to
// BGRA. OpenCV runs on one thread, as in the engine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/CameraCanvasGeometry.h"
#include "pixels/CameraPixelConverter.h"
#include "pipeline/CpuCameraCanvas.h"
#include "pixels/RowConverters.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

cv::Mat Picture(int width, int height) {
  cv::Mat picture(height, width, CV_8UC4);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  return picture;
}

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> source(kWidth * kHeight * 4, 1), destination(source.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), source.size());
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * source.size());
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

// Draw of a camera frame: arg 0 plain (no step runs), 1 zoom 1.5 with pan, 2 zoom and mirror,
// 3 a 1280x720 camera letterboxed and zoomed.
void BM_CpuCanvasDraw(benchmark::State& state) {
  cv::setNumThreads(1);
  const int variant = static_cast<int>(state.range(0));
  const cv::Mat source = variant == 3 ? Picture(1280, 720) : Picture(kWidth, kHeight);
  pexon::frame::CameraView view;
  if (variant >= 1) view = {1.5f, 0.3f, -0.2f};
  const auto geometry = pexon::frame::PlaceCamera({kWidth, kHeight}, source.size(), view, false, variant == 2);
  pexon::frame::CpuCameraCanvas canvas;
  for (auto _ : state) {
    cv::Mat out = canvas.Draw(source, geometry);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CpuCanvasDraw)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

struct Layout {
  std::vector<std::uint8_t> p0, p1, p2;
  pexon::camera::PixelLayout layout;
};

Layout MakeLayout(std::uint32_t type) {
  Layout l;
  l.layout.type = type;
  l.layout.width = kWidth;
  l.layout.height = kHeight;
  switch (type) {
    case pexon::camera::kPixelBgr24:
      l.p0.assign(kWidth * 3 * kHeight, 90);
      l.layout.planes[0] = {l.p0.data(), kWidth * 3};
      break;
    case pexon::camera::kPixelNv12:
      l.p0.assign(kWidth * kHeight, 90);
      l.p1.assign(kWidth * kHeight / 2, 128);
      l.layout.planes[0] = {l.p0.data(), kWidth};
      l.layout.planes[1] = {l.p1.data(), kWidth};
      break;
    case pexon::camera::kPixelYuy2:
      l.p0.assign(kWidth * 2 * kHeight, 100);
      l.layout.planes[0] = {l.p0.data(), kWidth * 2};
      break;
    case pexon::camera::kPixelPlanarYuv:
      l.p0.assign(kWidth * kHeight, 90);
      l.p1.assign(kWidth * kHeight / 4, 128);
      l.p2.assign(kWidth * kHeight / 4, 128);
      l.layout.chromaShiftX = 1;
      l.layout.chromaShiftY = 1;
      l.layout.fullRange = 1;
      l.layout.planes[0] = {l.p0.data(), kWidth};
      l.layout.planes[1] = {l.p1.data(), kWidth / 2};
      l.layout.planes[2] = {l.p2.data(), kWidth / 2};
      break;
    default:
      l.p0.assign(kWidth * 4 * kHeight, 90);
      l.layout.planes[0] = {l.p0.data(), kWidth * 4};
      break;
  }
  return l;
}

// Camera layouts to BGRA: arg is the layout type (0 BGRA, 1 BGR24, 2 NV12, 3 YUY2, 4 planar 4:2:0).
void BM_CameraPixelConverter(benchmark::State& state) {
  const Layout l = MakeLayout(static_cast<std::uint32_t>(state.range(0)));
  state.SetLabel(std::string(pexon::camera::PixelLayoutName(l.layout.type)));
  pexon::video::CameraPixelConverter converter;
  cv::Mat out;
  std::string reason;
  for (auto _ : state) {
    if (!converter.ToBgra(l.layout, out, reason)) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_CameraPixelConverter)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The BGR24 row converter alone over a whole frame.
void BM_Bgr24Rows(benchmark::State& state) {
  std::vector<std::uint8_t> source(kWidth * 3 * kHeight, 7), destination(kWidth * 4 * kHeight);
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      pexon::frame::ConvertBgr24RowToBgra(source.data() + y * kWidth * 3, destination.data() + y * kWidth * 4,
                                          kWidth);
    }
    benchmark::DoNotOptimize(destination.data());
  }
}
BENCHMARK(BM_Bgr24Rows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
