// The preview surface at 1920x1080: what a present costs the frame loop (texture and CPU frame),
// and how long until the frame is published, each beside the floor of one memcpy of the frame
// timed in the same iterations. Every benchmark runs a fixed number of frames and waits for each
// publication with a deadline, sleeping between looks, so the waits neither spin a core nor run
// without end when a frame is never published.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "output/preview/PreviewChannel.h"
#include "output/preview/PreviewSurfaceMac.h"
#include "platform/gpu/MetalDevice.h"
#include "platform/ipc/posix/PosixSharedMemory.h"
#include "support/FrameFloor.h"

namespace {
constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;
constexpr int kFrames = 120;
constexpr auto kPublishDeadline = std::chrono::seconds(5);

struct Rig {
  MetalDevice device;
  std::unique_ptr<PreviewSurfaceMac> preview;
  pexon::ipc::PosixSharedMemory block;
  std::vector<uint8_t> pixels = std::vector<uint8_t>(kFrameBytes, 90);
  mtl::Ref<mtl::Texture> texture;
  bool ready = false;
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
    ready = preview->presentCpuFrame(pixels.data(), kWidth, kHeight, size_t(kWidth) * 4, true) && AwaitPublished(before);
    before = Published();
    ready = ready && preview->presentNativeTexture(texture.get(), kWidth, kHeight) && AwaitPublished(before);
  }
  uint64_t Published() {
    return block.data() ? pexon::preview::BlockFrameSequence(block.data()).load(std::memory_order_acquire) : 0;
  }
  // Waits until the frame after `before` is published, looking every 20 us; false after the
  // deadline.
  bool AwaitPublished(uint64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + kPublishDeadline;
    const timespec pause{0, 20'000};
    while (Published() <= before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::nanosleep(&pause, nullptr);
    }
    return true;
  }
};

// Times `present` (the call alone, or the call until the frame is published) once per iteration,
// with a memcpy of the frame beside it in the same iteration.
template <typename Present>
void PresentFrames(benchmark::State& state, bool untilPublished, Present present) {
  Rig rig;
  if (!rig.ready) {
    state.SkipWithError("the preview did not publish its first frames");
    return;
  }
  pexon::bench::MemcpyFloor floor(kFrameBytes);
  std::vector<double> times;
  for (auto _ : state) {
    floor.Sample();
    const uint64_t before = rig.Published();
    const auto start = std::chrono::steady_clock::now();
    const bool taken = present(rig);
    double ms = pexon::bench::MillisecondsSince(start);
    if (!taken || !rig.AwaitPublished(before)) {
      state.SkipWithError(taken ? "a frame was not published within the deadline" : "the present was refused");
      break;
    }
    if (untilPublished) ms = pexon::bench::MillisecondsSince(start);
    times.push_back(ms);
    state.SetIterationTime(ms / 1e3);
  }
  pexon::bench::ReportBesideFloor(state, untilPublished ? "published" : "call", pexon::bench::Median(times),
                                  floor.Milliseconds());
}

bool PresentTexture(Rig& rig) { return rig.preview->presentNativeTexture(rig.texture.get(), kWidth, kHeight); }
bool PresentCpu(Rig& rig) {
  return rig.preview->presentCpuFrame(rig.pixels.data(), kWidth, kHeight, size_t(kWidth) * 4, true);
}

// The calls alone; the GPU finishes each frame outside the timed part.
void BM_PresentNativeTexture(benchmark::State& state) { PresentFrames(state, false, PresentTexture); }
void BM_PresentCpuFrame(benchmark::State& state) { PresentFrames(state, false, PresentCpu); }
// From the call until the header names the frame.
void BM_PresentUntilPublished(benchmark::State& state) { PresentFrames(state, true, PresentTexture); }

BENCHMARK(BM_PresentNativeTexture)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresentCpuFrame)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresentUntilPublished)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
