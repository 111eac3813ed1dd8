// Keying one 1920x1080 camera picture on the soft GPU (without and with the beauty passes, the
// baseline kernels beside the AVX2 ones, and the camera canvas's draw, 1:1 and scaled) beside one
// memcpy of the frame. The 1:1 draw runs twice: from the camera's pixel buffer, as the capture
// session delivers it (the canvas reads it in place), and from a picture in plain memory (copied
// into a texture first). Each iteration commits the work and waits for it. `cpu_ms` is the process's
// CPU time per iteration (every band thread counted), the figure to set beside the peer's.
// PEXON_BENCH_CAMERA=<file> keys that 1920x1080 BGRA picture instead of the generated one (the
// peer script passes the picture it gives ffmpeg).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "device/camera/MacCaptureSession.h"
#include "pipeline/gpu/MetalCameraCanvas.h"
#include "chroma/gpu/MetalChromaKeyProcessor.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/gpu/soft/SoftGpu.h"

namespace {

constexpr int kW = 1920, kH = 1080;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sets the process CPU per iteration since `start` as the counter `cpu_ms`.
void ReportCpu(benchmark::State& state, double start) {
  if (state.iterations() > 0) {
    state.counters["cpu_ms"] = (ProcessCpuSeconds() - start) * 1e3 / double(state.iterations());
  }
}

cv::Mat Picture() {
  if (const char* path = std::getenv("PEXON_BENCH_CAMERA")) {
    cv::Mat picture(kH, kW, CV_8UC4);
    std::ifstream in(path, std::ios::binary);
    if (in.read(reinterpret_cast<char*>(picture.data), std::streamsize(picture.total() * 4))) return picture;
  }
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
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!gpu.keyer.processTexture(GPUTextureHandle{texture.get(), kW, kH, 1}, params)) state.SkipWithError("keying failed");
    gpu.Finish();
  }
  ReportCpu(state, start);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

void BM_KeyTexture(benchmark::State& state) { Key(state, BeautyPreset::Off); }
void BM_KeyTextureWithBeauty(benchmark::State& state) { Key(state, BeautyPreset::Polished); }
void BM_KeyTextureBaselineKernels(benchmark::State& state) {
  ::setenv("PEXON_SOFT_GPU_NO_AVX2", "1", 1);
  Key(state, BeautyPreset::Off);
  ::unsetenv("PEXON_SOFT_GPU_NO_AVX2");
}

void BM_KeyPictureInMemory(benchmark::State& state) {
  Gpu gpu;
  const cv::Mat picture = Picture();
  RawImage image{picture.data, kW, kH, 4, false};
  ChromaKeyParams params;
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!gpu.keyer.process(image, params)) state.SkipWithError("keying failed");
    gpu.Finish();
  }
  ReportCpu(state, start);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}

void CanvasDraw(benchmark::State& state, int sourceW, int sourceH, bool fromPixelBuffer = false) {
  Gpu gpu;
  std::string error;
  auto canvas = MetalCameraCanvas::Create(gpu.device, error);
  cv::Mat picture;
  cv::resize(Picture(), picture, cv::Size(sourceW, sourceH));
  CameraFrame frame;
  auto buffer = pexon::soft::PixelBuffer::Create(sourceW, sourceH, pexon::soft::kFourCC_BGRA, true);
  if (fromPixelBuffer) {
    picture.copyTo(cv::Mat(sourceH, sourceW, CV_8UC4, buffer->BaseAddress(0), buffer->BytesPerRow(0)));
    if (!pexon::camera::WrapPixelBufferAsCameraFrame(buffer.get(), frame)) {
      state.SkipWithError("cannot wrap the pixel buffer");
      return;
    }
  } else {
    frame.picture = picture;
  }
  frame.layout.width = sourceW, frame.layout.height = sourceH;
  const auto geometry =
      pexon::frame::PlaceCamera({kW, kH}, {sourceW, sourceH}, pexon::frame::CameraView{}, false, true);
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    if (!canvas->Upload(frame, error) || !canvas->Draw(geometry, error)) state.SkipWithError(error.c_str());
    gpu.Finish();
  }
  ReportCpu(state, start);
}

void BM_CanvasDraw720pTo1080p(benchmark::State& state) { CanvasDraw(state, 1280, 720); }
void BM_CanvasDraw1080pOneToOne(benchmark::State& state) { CanvasDraw(state, kW, kH); }
void BM_CanvasDraw1080pOneToOneFromPixelBuffer(benchmark::State& state) { CanvasDraw(state, kW, kH, true); }

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> from(size_t(kW) * kH * 4, 7), to(size_t(kW) * kH * 4);
  const double start = ProcessCpuSeconds();
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  ReportCpu(state, start);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(from.size()));
}

}  // namespace

BENCHMARK(BM_KeyTexture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyTextureWithBeauty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyPictureInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyTextureBaselineKernels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CanvasDraw1080pOneToOne)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CanvasDraw1080pOneToOneFromPixelBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CanvasDraw720pTo1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
