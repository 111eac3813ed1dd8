// The virtual camera at 1920x1080: what one WriteFrame into the write thread costs the frame
// loop, and what the "vcam-write" thread's 420v fill of that frame costs, beside the floor of
// one memcpy of the frame measured in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "output/OffVirtualCamWriter.h"
#include "output/VCamWriteThread.h"
#include "output/vcam/MacVCamWriter.h"
#include "platform/clock/Clock.h"
#include "support/FrameFloor.h"

namespace {
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t(kWidth) * kHeight * 4;

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> a(kFrameBytes, 1), b(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kFrameBytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

void BM_WriteFrameIntoWriteThread(benchmark::State& state) {
  // A camera that refuses every frame at once, so the benchmark sees only the queue's cost.
  VCamWriteThread thread(std::make_unique<OffVirtualCamWriter>("benchmark"), pexon::platform::AppClock());
  thread.Create(kWidth, kHeight, 30);
  std::vector<std::uint8_t> frame(kFrameBytes, 90);
  std::int64_t ts = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(thread.WriteFrame(frame.data(), pexon::PixelOrder::Rgba, ts++));
    if (ts % 64 == 0) thread.TakeWritten();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
}
BENCHMARK(BM_WriteFrameIntoWriteThread)->Unit(benchmark::kMicrosecond);

// The fill of one frame beside a memcpy of the same frame, alternated in every iteration so both
// see the same machine: `fill_ms` and `memcpy_floor_ms` are medians, `ratio_to_memcpy` their ratio.
void BM_Fill420v(benchmark::State& state) {
  const auto order = state.range(0) == 0 ? pexon::PixelOrder::Rgba : pexon::PixelOrder::Bgra;
  auto buffer = pexon::soft::PixelBuffer::Create(kWidth, kHeight, pexon::soft::kFourCC_420v, true);
  std::vector<std::uint8_t> frame(kFrameBytes);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::uint8_t(i * 2654435761u >> 24);
  pexon::bench::MemcpyFloor floor(kFrameBytes);
  std::vector<double> fills;
  for (auto _ : state) {
    state.PauseTiming();
    floor.Sample();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pexon::mac_vcam::FillCameraPixelBuffer(buffer.get(), frame.data(), order));
    benchmark::ClobberMemory();
    fills.push_back(pexon::bench::MillisecondsSince(start));
  }
  pexon::bench::ReportBesideFloor(state, "fill", pexon::bench::Median(fills), floor.Milliseconds());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFrameBytes));
  state.SetLabel(order == pexon::PixelOrder::Rgba ? "RGBA source" : "BGRA source");
}
BENCHMARK(BM_Fill420v)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
