// The GPU compositor at 1920x1080 on the soft GPU: one premultiplied "over" blend of a full-frame
// layer, a realistic frame (camera-sized layer, full-frame slide, lower third, full-frame ink)
// with its readback, the readback alone, and memcpy of one frame as the physical floor.
// Run with PEXON_SOFT_GPU_THREADS=2 to see a two-core machine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "composite/gpu/MetalCompositor.h"
#include "platform/gpu/MetalDevice.h"

namespace {

constexpr int kW = 1920, kH = 1080;

cv::Mat Picture(int w, int h, int alpha, uint8_t seed) {
  cv::Mat m(h, w, CV_8UC4);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
  std::vector<cv::Mat> ch;
  cv::split(m, ch);
  if (alpha >= 0) ch[3].setTo(alpha);
  for (int c = 0; c < 3; ++c) cv::min(ch[c], ch[3], ch[c]);  // premultiplied
  cv::merge(ch, m);
  (void)seed;
  return m;
}

struct Fixture {
  Fixture() {
    device.initialize();
    MetalLibraryFolders folders;
    folders.executableFolder = PEXON_SHADER_DIR;
    compositor = std::make_unique<MetalCompositor>(device, folders);
    compositor->initialize(kW, kH);
  }
  ~Fixture() {
    for (auto& h : handles) compositor->releaseTexture(h);
  }
  GPULayerInput Layer(const cv::Mat& picture, int x, int y, int w, int h, float opacity = 1.f) {
    handles.push_back(compositor->uploadTexture(picture));
    GPULayerInput in;
    in.texture = &handles.back();
    in.x = x, in.y = y, in.width = w, in.height = h;
    in.opacity = opacity;
    return in;
  }
  // First touches of canvases, staging buffers and pixel memory happen outside the timing.
  void WarmUp(const std::vector<GPULayerInput>& layers) {
    for (int i = 0; i < 6; ++i) Run(layers, true);
  }
  // Composes and waits for the GPU (through a readback when asked for, else through the next one).
  void Run(const std::vector<GPULayerInput>& layers, bool readback) {
    cv::Mat unused;
    compositor->composite(layers, nullptr, 1.f, unused, readback);
    if (readback) {
      auto frame = compositor->takeCompletedReadback(true);
      benchmark::DoNotOptimize(frame);
    }
  }
  MetalDevice device;
  std::unique_ptr<MetalCompositor> compositor;
  std::vector<GPUTextureHandle> handles = [] {
    std::vector<GPUTextureHandle> v;
    v.reserve(16);
    return v;
  }();
};

void BM_OverBlendFullFrame(benchmark::State& state) {
  Fixture f;
  const auto bottom = f.Layer(Picture(kW, kH, 255, 1), 0, 0, kW, kH);
  const auto over = f.Layer(Picture(kW, kH, -1, 2), 0, 0, kW, kH, 0.8f);
  // Two passes, the bottom layer and the "over" blend: compare with the one-layer figure.
  f.WarmUp({bottom, over});
  for (auto _ : state) f.Run({bottom, over}, true);
  state.SetItemsProcessed(state.iterations());
}

void BM_OneLayerFullFrame(benchmark::State& state) {
  Fixture f;
  const auto bottom = f.Layer(Picture(kW, kH, 255, 1), 0, 0, kW, kH);
  f.WarmUp({bottom});
  for (auto _ : state) f.Run({bottom}, true);
  state.SetItemsProcessed(state.iterations());
}

void BM_FrameWithReadback(benchmark::State& state) {
  Fixture f;
  const auto slide = f.Layer(Picture(kW, kH, 255, 3), 0, 0, kW, kH);
  const auto camera = f.Layer(Picture(1280, 720, 255, 4), 1200, 560, 640, 480);  // scaled, cropped by the rect
  const auto lowerThird = f.Layer(Picture(1200, 160, -1, 5), 120, 860, 1200, 160);
  const auto ink = f.Layer(Picture(kW, kH, -1, 6), 0, 0, kW, kH);
  GPULayerInput rounded = camera;
  rounded.cornerRadius = 24.f;
  f.WarmUp({slide, rounded, lowerThird, ink});
  for (auto _ : state) f.Run({slide, rounded, lowerThird, ink}, true);
  state.SetItemsProcessed(state.iterations());
}

void BM_Memcpy1080p(benchmark::State& state) {
  std::vector<uint8_t> a(size_t(kW) * kH * 4, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}

}  // namespace

BENCHMARK(BM_OneLayerFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OverBlendFullFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrameWithReadback)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
