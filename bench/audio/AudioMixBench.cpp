// The mixer's pass over the audio timeline and one source ring's write and read, each beside a
// memcpy of the same data as its floor. "allocs" counts heap allocations per iteration; it must
// stay 0.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CountingNew.h"
#include "audio/AudioTimeline.h"
#include "audio/PcmSegmentRing.h"

namespace {

using namespace pexon::audio;

constexpr int kBlock = 480;
constexpr int kSources = 16;
constexpr int kBlocksPerFill = 99;

void ReportAllocations(benchmark::State& state, long before) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench_alloc::AllocationCount() - before),
                         benchmark::Counter::kAvgIterations);
}

// 16 playback sources; two of them sum above 0.9, so the limiter has work.
void BM_PullMixed16Sources(benchmark::State& state) {
  AudioTimeline timeline(false);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kSources; ++i) ids.push_back(timeline.addSource(kAudioRouteBoth));
  std::vector<std::vector<float>> blocks;
  for (int i = 0; i < kSources; ++i) blocks.emplace_back(kBlock * 2, i < 2 ? 0.5f : 0.001f);
  std::vector<float> play(kBlock * 2);
  std::vector<float> record(kBlock * 2);
  std::int64_t pushedBlocks = 0;
  std::int64_t pulls = 0;
  auto fill = [&] {
    for (int b = 0; b < kBlocksPerFill; ++b, ++pushedBlocks) {
      for (int s = 0; s < kSources; ++s) {
        timeline.pushAudio(ids[s], pexon::TimeUs<pexon::MediaClockTag>(pushedBlocks * 10000),
                           blocks[s].data(), kBlock, 2,
                           pexon::TimeUs<pexon::HostClockTag>(1000 + pushedBlocks * 10000), 0);
      }
    }
  };
  fill();
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    if (pulls == pushedBlocks) {
      state.PauseTiming();
      fill();
      state.ResumeTiming();
    }
    timeline.pullMixed(play.data(), record.data(), kBlock, 2, pulls * 10000);
    ++pulls;
    benchmark::DoNotOptimize(play.data());
  }
  ReportAllocations(state, before);
  state.counters["limited"] = play[0] < 1.0f && play[0] > 0.9f ? 1 : 0;
}
BENCHMARK(BM_PullMixed16Sources);

// Floor: copying the same 16 blocks.
void BM_Memcpy16Blocks(benchmark::State& state) {
  std::vector<std::vector<float>> blocks(kSources, std::vector<float>(kBlock * 2, 0.25f));
  std::vector<float> dst(static_cast<std::size_t>(kSources) * kBlock * 2);
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    for (int s = 0; s < kSources; ++s) {
      std::memcpy(dst.data() + static_cast<std::size_t>(s) * kBlock * 2, blocks[s].data(),
                  kBlock * 2 * sizeof(float));
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Memcpy16Blocks);

void BM_SegmentRingWriteRead(benchmark::State& state) {
  auto ring = std::make_unique<PcmSegmentRing>();
  ring->resetForNewSource();
  std::vector<float> block(kBlock * 2, 0.25f);
  std::vector<float> out(kBlock * 2);
  std::int64_t pts = 0;
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    ring->write(pts, block.data(), kBlock, 2, 0, 48000);
    pts += 10000;
    benchmark::DoNotOptimize(ring->frontMediaUs(48000));
    ring->read(out.data(), kBlock);
    benchmark::DoNotOptimize(out.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_SegmentRingWriteRead);

// Floor: copying the block in and out.
void BM_MemcpyBlockInAndOut(benchmark::State& state) {
  std::vector<float> block(kBlock * 2, 0.25f);
  std::vector<float> middle(kBlock * 2);
  std::vector<float> out(kBlock * 2);
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    std::memcpy(middle.data(), block.data(), kBlock * 2 * sizeof(float));
    benchmark::ClobberMemory();
    std::memcpy(out.data(), middle.data(), kBlock * 2 * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_MemcpyBlockInAndOut);

}  // namespace

BENCHMARK_MAIN();
