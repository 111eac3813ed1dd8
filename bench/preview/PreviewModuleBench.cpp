// The preview module at 1920x1080: one wake end to end (the engine's preview surface presents,
// the source delivers a copied frame) and the GPU copy alone, beside the floor of one memcpy of
// the frame in the same run.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "EnginePreviewSource.h"
#include "output/preview/PreviewSurfaceMac.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/gpu/soft/SoftGpu.h"
#include "support/FrameFloor.h"

namespace {
constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> a(kFrameBytes, 1), b(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kFrameBytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The copy alone: one blit between two surface-backed BGRA textures, waited for, as a wake does.
void BM_CopyAlone(benchmark::State& state) {
  auto device = mtl::CreateSystemDefaultDevice();
  auto queue = device->NewCommandQueue();
  mtl::Surface::Properties props;
  props.width = kWidth;
  props.height = kHeight;
  auto from = mtl::Surface::Create(props);
  auto to = mtl::Surface::Create(props);
  const auto desc = mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::BGRA8Unorm, kWidth, kHeight,
                                                      mtl::kUsageShaderRead | mtl::kUsageRenderTarget);
  auto source = device->NewTexture(desc, from.get(), 0);
  auto target = device->NewTexture(desc, to.get(), 0);
  for (auto _ : state) {
    auto commands = queue->NewCommandBuffer();
    {
      auto blit = commands->BlitEncoder();
      blit->CopyTexture(source.get(), target.get());
      blit->EndEncoding();
    }
    commands->Commit();
    commands->WaitUntilCompleted();
  }
}
BENCHMARK(BM_CopyAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One wake end to end: present a frame, wait for the source to deliver it, give it back. The
// median wake beside a memcpy of the frame timed in the same iterations.
void BM_WakeEndToEnd(benchmark::State& state) {
  MetalDevice device;
  device.initialize();
  PreviewSurfaceMac engine(device);
  engine.attach(false);
  std::vector<uint8_t> pixels(kFrameBytes, 90);
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> lastSeq{0};
  pexon_preview::EnginePreviewSource source;
  pexon_preview::SourceOptions options;
  options.engine_pid = uint32_t(::getpid());
  options.session_id = "0123456789abcdef0123456789abcdef";
  std::string error;
  if (!source.Start(options, [&](const pexon_preview::FrameReady& f) {
        lastSeq = f.frame_seq;
        delivered.fetch_add(1);
        return true;
      }, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Presents until the surface takes the frame and waits for the source to deliver it, looking
  // every 20 us; false when either does not happen within the deadline.
  auto wakeOnce = [&] {
    const uint64_t before = delivered.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const timespec pause{0, 20'000};
    while (!engine.presentCpuFrame(pixels.data(), kWidth, kHeight, size_t(kWidth) * 4, true)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::nanosleep(&pause, nullptr);
    }
    while (delivered.load() == before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::nanosleep(&pause, nullptr);
    }
    source.Release(lastSeq.load());
    return true;
  };
  // Warm up: the blit pipeline, the trio fetch and the pool surface.
  if (!wakeOnce()) {
    state.SkipWithError("no frame reached the source");
    source.Stop();
    return;
  }
  pexon::bench::MemcpyFloor floor(kFrameBytes);
  std::vector<double> times;
  for (auto _ : state) {
    floor.Sample();
    const auto start = std::chrono::steady_clock::now();
    if (!wakeOnce()) {
      state.SkipWithError("a frame did not reach the source within the deadline");
      break;
    }
    times.push_back(pexon::bench::MillisecondsSince(start));
    state.SetIterationTime(times.back() / 1e3);
  }
  source.Stop();
  pexon::bench::ReportBesideFloor(state, "wake", pexon::bench::Median(times), floor.Milliseconds());
}
BENCHMARK(BM_WakeEndToEnd)->Iterations(120)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
