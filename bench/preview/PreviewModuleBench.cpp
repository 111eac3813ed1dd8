// The preview module at 1920x1080: one wake end to end (the engine's preview surface presents,
// the source delivers a copied frame) and the GPU copy alone, beside the floor of one memcpy of
// the frame in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "EnginePreviewSource.h"
#include "output/preview/PreviewSurfaceMac.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/gpu/soft/SoftGpu.h"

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

// One wake end to end: present a frame, wait for the source to deliver it, give it back.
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
  auto wakeOnce = [&] {
    const uint64_t before = delivered.load();
    while (!engine.presentCpuFrame(pixels.data(), kWidth, kHeight, size_t(kWidth) * 4, true)) {
      std::this_thread::yield();
    }
    while (delivered.load() == before) std::this_thread::yield();
    source.Release(lastSeq.load());
  };
  wakeOnce();  // warm up: the blit pipeline, the trio fetch and the pool surface
  for (auto _ : state) wakeOnce();
  source.Stop();
}
BENCHMARK(BM_WakeEndToEnd)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
