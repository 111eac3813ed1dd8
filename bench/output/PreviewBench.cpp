// The preview surface at 1920x1080: what a present costs the frame loop (texture and CPU frame),
// and how long until the frame is published, beside the floor of one memcpy of the frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "output/preview/PreviewChannel.h"
#include "output/preview/PreviewSurfaceMac.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/ipc/posix/PosixSharedMemory.h"

namespace {
constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

struct Rig {
  MetalDevice device;
  std::unique_ptr<PreviewSurfaceMac> preview;
  pexon::ipc::PosixSharedMemory block;
  std::vector<uint8_t> pixels = std::vector<uint8_t>(kFrameBytes, 90);
  mtl::Ref<mtl::Texture> texture;
  Rig() {
    device.initialize();
    preview = std::make_unique<PreviewSurfaceMac>(device);
    preview->attach(false);
    block.open(pexon::preview::NotifyName(::getpid()));
    auto* metal = static_cast<mtl::Device*>(device.nativeDevice());
    texture = metal->NewTexture(mtl::TextureDescriptor::Texture2D(mtl::PixelFormat::RGBA8Unorm, kWidth, kHeight));
    texture->ReplaceRegion(mtl::Region::Make2D(0, 0, kWidth, kHeight), 0, pixels.data(), size_t(kWidth) * 4);
    // Warm up outside the timing: the pipeline, the surface trio and the upload ring.
    uint64_t before = Published();
    preview->presentCpuFrame(pixels.data(), kWidth, kHeight, size_t(kWidth) * 4, true);
    AwaitPublished(before);
    before = Published();
    preview->presentNativeTexture(texture.get(), kWidth, kHeight);
    AwaitPublished(before);
  }
  uint64_t Published() { return pexon::preview::BlockFrameSequence(block.data()).load(std::memory_order_acquire); }
  // Waits until the frame after `before` is published.
  void AwaitPublished(uint64_t before) {
    while (Published() <= before) std::this_thread::yield();
  }
};

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> a(kFrameBytes, 1), b(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kFrameBytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The call alone; the GPU finishes each frame outside the timed part.
void BM_PresentNativeTexture(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    const uint64_t before = rig.Published();
    if (!rig.preview->presentNativeTexture(rig.texture.get(), kWidth, kHeight)) state.SkipWithError("refused");
    state.PauseTiming();
    rig.AwaitPublished(before);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PresentNativeTexture)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PresentCpuFrame(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    const uint64_t before = rig.Published();
    if (!rig.preview->presentCpuFrame(rig.pixels.data(), kWidth, kHeight, size_t(kWidth) * 4, true)) {
      state.SkipWithError("refused");
    }
    state.PauseTiming();
    rig.AwaitPublished(before);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PresentCpuFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From the call until the header names the frame.
void BM_PresentUntilPublished(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    const uint64_t before = rig.Published();
    if (!rig.preview->presentNativeTexture(rig.texture.get(), kWidth, kHeight)) state.SkipWithError("refused");
    rig.AwaitPublished(before);
  }
}
BENCHMARK(BM_PresentUntilPublished)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
