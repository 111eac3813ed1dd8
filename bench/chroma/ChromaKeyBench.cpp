// Keying one 1920x1080 camera picture on the soft GPU (without and with the beauty passes, and
// the camera canvas's draw) beside one memcpy of the frame. Each iteration commits the work and
// waits for it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/gpu/MetalCameraCanvas.h"
#include "chroma/gpu/MetalChromaKeyProcessor.h"
#include "platform/gpu/MetalDevice.h"

namespace {

constexpr int kW = 1920, kH = 1080;

cv::Mat Picture() {
  cv::Mat picture(kH, kW, CV_8UC4, cv::Scalar(0, 255, 0, 255));
  cv::rectangle(picture, cv::Rect(600, 200, 700, 880), cv::Scalar(120, 150, 200, 255), cv::FILLED);
  cv::randn(picture, cv::Scalar(60, 180, 60, 255), cv::Scalar(20, 20, 20, 0));
  return picture;
}

struct Gpu {
  Gpu() {
    device.initialize();
    keyer.initialize(&device);
  }
  void Finish() {
    mtl::Ref<mtl::CommandBuffer> commands;
    {
      std::lock_guard lock(device.contextMutex());
      commands = static_cast<mtl::CommandQueue*>(device.nativeContext())->NewCommandBuffer();
      commands->Commit();
    }
    commands->WaitUntilCompleted();
  }
  MetalDevice device;
  MetalChromaKeyProcessor keyer;
};

void Key(benchmark::State& state, BeautyPreset beauty) {
  Gpu gpu;
  const cv::Mat picture = Picture();
  auto texture = static_cast<mtl::Device*>(gpu.device.nativeDevice())
                     ->NewTexture(mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, kW, kH));
  texture->ReplaceRegion(mtl::Region::Make2D(0, 0, kW, kH), 0, picture.data, picture.step[0]);
  ChromaKeyParams params;
  params.beautyPreset = beauty;
  params.contrast = 1.1f;
  for (auto _ : state) {
    if (!gpu.keyer.processTexture(GPUTextureHandle{texture.get(), kW, kH, 1}, params)) state.SkipWithError("keying failed");
    gpu.Finish();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

void BM_KeyTexture(benchmark::State& state) { Key(state, BeautyPreset::Off); }
void BM_KeyTextureWithBeauty(benchmark::State& state) { Key(state, BeautyPreset::Polished); }

void BM_KeyPictureInMemory(benchmark::State& state) {
  Gpu gpu;
  const cv::Mat picture = Picture();
  RawImage image{picture.data, kW, kH, 4, false};
  ChromaKeyParams params;
  for (auto _ : state) {
    if (!gpu.keyer.process(image, params)) state.SkipWithError("keying failed");
    gpu.Finish();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

void BM_CanvasDraw720pTo1080p(benchmark::State& state) {
  Gpu gpu;
  std::string error;
  auto canvas = MetalCameraCanvas::Create(gpu.device, error);
  cv::Mat picture;
  cv::resize(Picture(), picture, cv::Size(1280, 720));
  CameraFrame frame;
  frame.picture = picture;
  frame.layout.width = 1280, frame.layout.height = 720;
  const auto geometry = pexon::frame::PlaceCamera({kW, kH}, {1280, 720}, pexon::frame::CameraView{}, false, true);
  for (auto _ : state) {
    if (!canvas->Upload(frame, error) || !canvas->Draw(geometry, error)) state.SkipWithError(error.c_str());
    gpu.Finish();
  }
}

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> from(size_t(kW) * kH * 4, 7), to(size_t(kW) * kH * 4);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}

}  // namespace

BENCHMARK(BM_KeyTexture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyTextureWithBeauty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyPictureInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CanvasDraw720pTo1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
