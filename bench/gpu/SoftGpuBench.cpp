// The soft GPU's own costs at 1920x1080, beside the physical floor (one memcpy of the frame).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/gpu/soft/SoftGpu.h"

namespace soft = pexon::soft;

namespace {
constexpr int kWidth = 1920, kHeight = 1080;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 4;

// `queue` is initialized from `device`, so `device` must stay declared first.
struct Gpu {
  soft::Ref<soft::Device> device = soft::CreateSystemDefaultDevice();
  soft::Ref<soft::CommandQueue> queue = device->NewCommandQueue();
};

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> a(kFrameBytes, 1), b(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kFrameBytes);
    benchmark::DoNotOptimize(b.data());
    // Forces the copied bytes to be treated as written, so the copy cannot be dropped.
    benchmark::ClobberMemory();
  }
  // Reports 8,294,400 bytes per iteration, so throughput compares directly with the blits below.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
// Wall time, matching the GPU cases, whose work may run off the calling thread.
BENCHMARK(BM_MemcpyFrame)->UseRealTime();

void BM_EmptyCommandBuffer(benchmark::State& state) {
  Gpu gpu;
  for (auto _ : state) {
    auto cb = gpu.queue->NewCommandBuffer();
    // An empty completion handler, so the timing includes registering and calling one.
    cb->AddCompletedHandler([](soft::CommandBuffer*) {});
    cb->Commit();
    cb->WaitUntilCompleted();
  }
}
BENCHMARK(BM_EmptyCommandBuffer)->UseRealTime();

void BM_BlitTextureToTexture(benchmark::State& state) {
  Gpu gpu;
  // Source and destination share one 1920×1080 BGRA8 descriptor, so the copy covers the whole
  // texture.
  auto desc = soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, kWidth, kHeight);
  auto src = gpu.device->NewTexture(desc);
  auto dst = gpu.device->NewTexture(desc);
  for (auto _ : state) {
    auto cb = gpu.queue->NewCommandBuffer();
    auto blit = cb->BlitEncoder();
    blit->CopyTexture(src.get(), dst.get());
    blit->EndEncoding();
    cb->Commit();
    cb->WaitUntilCompleted();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_BlitTextureToTexture)->UseRealTime();

void BM_BlitTextureToBuffer(benchmark::State& state) {
  Gpu gpu;
  auto src = gpu.device->NewTexture(soft::TextureDescriptor::Texture2D(soft::PixelFormat::BGRA8Unorm, kWidth, kHeight));
  auto buffer = gpu.device->NewBuffer(kFrameBytes);
  for (auto _ : state) {
    auto cb = gpu.queue->NewCommandBuffer();
    auto blit = cb->BlitEncoder();
    // Copies the whole frame from origin {0,0} into the buffer at offset 0, with a row stride of
    // 1920 × 4 = 7680 bytes.
    blit->CopyTextureToBuffer(src.get(), {0, 0}, {kWidth, kHeight}, buffer.get(), 0, uint64_t(kWidth) * 4);
    blit->EndEncoding();
    cb->Commit();
    cb->WaitUntilCompleted();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrameBytes));
}
BENCHMARK(BM_BlitTextureToBuffer)->UseRealTime();

}  // namespace
