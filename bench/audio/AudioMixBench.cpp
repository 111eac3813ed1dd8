// The mixer's pass over the audio timeline, one source ring's write and read, one whole mixer
// tick and one microphone callback, each beside a memcpy of the same data as its floor. "allocs" counts heap allocations per iteration; it must
// stay 0.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "CountingNew.h"
#include "audio/AudioTimeline.h"
#include "audio/MicCapture.h"
#include "audio/Mixer.h"
#include "audio/PcmSegmentRing.h"
#include "platform/audio/AudioDevice.h"
#include "platform/clock/Clock.h"

namespace {

using namespace pexon::audio;

// 480 stereo frames per block; blocks are pushed 10000 µs apart, which matches the 48000 rate the
// ring benchmark passes (480 frames in 10 ms).
constexpr int kBlock = 480;
constexpr int kSources = 16;
// Blocks pushed per source on each refill, before timing starts and again whenever the pulls catch
// up.
constexpr int kBlocksPerFill = 99;

// Counts heap allocations made since `before`, divided by the iteration count through
// kAvgIterations; setup done before `before` is taken is not counted.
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
  // The first two sources carry 0.5 per sample and the other fourteen 0.001, so the raw sum is
  // 2×0.5 + 14×0.001 = 1.014.
  for (int i = 0; i < kSources; ++i) blocks.emplace_back(kBlock * 2, i < 2 ? 0.5f : 0.001f);
  std::vector<float> play(kBlock * 2);
  std::vector<float> record(kBlock * 2);
  std::int64_t pushedBlocks = 0;
  std::int64_t pulls = 0;
  auto fill = [&] {
    for (int b = 0; b < kBlocksPerFill; ++b, ++pushedBlocks) {
      for (int s = 0; s < kSources; ++s) {
        // pushedBlocks numbers the blocks of each source; block n has media time n×10000 µs and
        // host time 1000 + n×10000 µs.
        timeline.pushAudio(ids[s], pexon::TimeUs<pexon::MediaClockTag>(pushedBlocks * 10000),
                           blocks[s].data(), kBlock, 2,
                           pexon::TimeUs<pexon::HostClockTag>(1000 + pushedBlocks * 10000), 0);
      }
    }
  };
  fill();
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    // Each pull reads one block time, so when pulls equals pushedBlocks all pushed blocks have
    // been read and the timeline is refilled with timing paused.
    if (pulls == pushedBlocks) {
      state.PauseTiming();
      fill();
      state.ResumeTiming();
    }
    // Pull times advance 10000 µs per call, the same spacing as the pushed media times.
    timeline.pullMixed(play.data(), record.data(), kBlock, 2, pulls * 10000);
    ++pulls;
    benchmark::DoNotOptimize(play.data());
  }
  ReportAllocations(state, before);
  // 1 when the first output sample lies between 0.9 and 1.0, i.e. the 1.014 sum came out below
  // 1.0.
  state.counters["limited"] = play[0] < 1.0f && play[0] > 0.9f ? 1 : 0;
}
BENCHMARK(BM_PullMixed16Sources);

// Floor: copying the same 16 blocks.
void BM_Memcpy16Blocks(benchmark::State& state) {
  std::vector<std::vector<float>> blocks(kSources, std::vector<float>(kBlock * 2, 0.25f));
  // One destination holding the 16 blocks back to back, block s starting at s×960 floats.
  std::vector<float> dst(static_cast<std::size_t>(kSources) * kBlock * 2);
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    for (int s = 0; s < kSources; ++s) {
      std::memcpy(dst.data() + static_cast<std::size_t>(s) * kBlock * 2, blocks[s].data(),
                  kBlock * 2 * sizeof(float));
    }
    benchmark::DoNotOptimize(dst.data());
    // ClobberMemory makes the copies count as observed, so the compiler cannot drop them.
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
    // Each iteration writes one block 10000 µs after the last and reads 480 frames back, so the
    // ring's fill does not grow across iterations.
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
    // ClobberMemory between the copies keeps the compiler from merging the two copies into one.
    benchmark::ClobberMemory();
    std::memcpy(out.data(), middle.data(), kBlock * 2 * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_MemcpyBlockInAndOut);

// A clock whose waits return at once, having moved the time on: the mixer tick runs without
// sleeping.
class InstantClock : public pexon::platform::Clock {
 public:
  std::int64_t NowUs() const override { return now_; }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(now_));
  }
  // Negative sleeps leave the time unchanged, so the clock never goes backward.
  void SleepUs(std::int64_t us) override { now_ += us > 0 ? us : 0; }
  // Always reports a timeout after moving time on by it; the event predicate is never consulted.
  bool WaitForEvent(std::int64_t timeoutUs, const std::function<bool(std::int64_t)>&) override {
    SleepUs(timeoutUs);
    return false;
  }
  // Checks the predicate once, without waiting.
  bool PollFor(std::chrono::milliseconds, const std::function<bool()>& predicate) override { return predicate(); }

 private:
  std::int64_t now_ = 1'000'000;
};

// Holds a Null capture device's thread inside its signal, so the benchmark alone feeds the
// microphone.
struct HeldCaptureSignal {
  // The flag lives in a shared_ptr captured by the signal, so the function handed to the device
  // keeps it alive on its own.
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  pexon::platform::audio::CaptureSignal signal() const {
    return [flag = released](float* out, std::uint32_t frames, std::uint32_t channels) {
      while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::memset(out, 0, sizeof(float) * frames * channels);
    };
  }
  void release() const { released->store(true); }
};

// One tick: the pull of 16 sources with the record mix, the record-bus write and the FIFO write.
void BM_MixerTick(benchmark::State& state) {
  using pexon::platform::audio::AudioContext;
  using pexon::platform::audio::Backend;
  AudioContext context;
  context.init({Backend::Null});
  HeldCaptureSignal held;
  context.setCaptureSignal(held.signal());
  InstantClock clock;
  AudioTimeline timeline(false);
  RecordingBridge bridge;
  PlaybackOutput output(clock);
  output.open(context);
  MicCapture mic(timeline, bridge, output);
  Mixer mixer(timeline, bridge, output, mic, clock);

  std::vector<std::uint32_t> ids;
  for (int i = 0; i < kSources; ++i) ids.push_back(timeline.addSource(kAudioRouteBoth));
  std::vector<float> block(kBlock * 2, 0.01f);
  std::int64_t pushedBlocks = 0;
  auto fill = [&] {
    for (int b = 0; b < kBlocksPerFill; ++b, ++pushedBlocks) {
      for (int s = 0; s < kSources; ++s) {
        timeline.pushAudio(ids[s], pexon::TimeUs<pexon::MediaClockTag>(pushedBlocks * 10000), block.data(), kBlock, 2,
                           pexon::TimeUs<pexon::HostClockTag>(1000 + pushedBlocks * 10000), 0);
      }
    }
  };
  std::atomic<long long> recorded{0};
  // Recording starts at the clock's current time; the callback only adds up frames, for the
  // "recorded" counter.
  mic.startRecording(&context, "stand-in-microphone",
                     [&recorded](const float*, int frames, long long) { recorded += frames; },
                     pexon::TimeUs<pexon::HostClockTag>(clock.NowUs()));
  fill();
  mixer.beginTicks();
  std::int64_t ticks = 0;
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    // Every 20 ticks, with timing paused, queued playback is dropped and, when pushedBlocks is
    // ahead of ticks by fewer than 40, 99 more blocks per source are pushed.
    if (ticks % 20 == 0) {
      state.PauseTiming();
      output.discardQueued();
      if (pushedBlocks - ticks < 40) fill();
      state.ResumeTiming();
    }
    mixer.tick();
    ++ticks;
  }
  ReportAllocations(state, before);
  mixer.endTicks();
  // release() lets the capture thread leave the held signal before recording stops.
  held.release();
  mic.stopRecording();
  // 1 when the recording callback received any frames during the run.
  state.counters["recorded"] = static_cast<double>(recorded.load() > 0);
}
BENCHMARK(BM_MixerTick);

// Floor: copying the 16 source blocks, the record block and the playback block.
void BM_Memcpy18Blocks(benchmark::State& state) {
  // The 16 source blocks plus the record and playback blocks, copied as one contiguous buffer.
  constexpr int kBlocks = kSources + 2;
  std::vector<float> src(static_cast<std::size_t>(kBlocks) * kBlock * 2, 0.25f);
  std::vector<float> dst(src.size());
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Memcpy18Blocks);

// One microphone callback while recording: the level block and the timeline push.
void BM_MicCallback(benchmark::State& state) {
  using pexon::platform::audio::AudioContext;
  using pexon::platform::audio::Backend;
  AudioContext context;
  context.init({Backend::Null});
  HeldCaptureSignal held;
  context.setCaptureSignal(held.signal());
  AudioTimeline timeline(false);
  RecordingBridge bridge;
  PlaybackOutput output;
  MicCapture mic(timeline, bridge, output);
  mic.startRecording(&context, "stand-in-microphone", [](const float*, int, long long) {},
                     pexon::TimeUs<pexon::HostClockTag>(1));
  std::vector<float> block(kBlock * 2);
  // A ramp 0, 0.001, …, 0.099 that repeats every 100 samples.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.001f * static_cast<float>(i % 100);
  std::vector<float> play(kBlock * 2);
  std::int64_t calls = 0;
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    mic.onBlock(block.data(), kBlock);
    if (++calls % 50 == 0) {  // keep the source's ring from filling up
      state.PauseTiming();
      // Reads 50 block times 10000 µs apart, ending with the latest call; at calls = 50 they are 0
      // to 490000 µs. play serves as both outputs.
      for (int i = 0; i < 50; ++i) timeline.pullMixed(play.data(), play.data(), kBlock, 2, (calls - 50 + i) * 10000);
      state.ResumeTiming();
    }
  }
  ReportAllocations(state, before);
  // 1 when the microphone was admitted as a timeline source, i.e. its source id is nonzero.
  state.counters["admitted"] = static_cast<double>(mic.admittedSource() != 0);
  held.release();
  mic.stopRecording();
}
BENCHMARK(BM_MicCallback);

// Floor: copying the block once.
void BM_MemcpyOneBlock(benchmark::State& state) {
  std::vector<float> block(kBlock * 2, 0.25f);
  std::vector<float> out(kBlock * 2);
  const long before = bench_alloc::AllocationCount();
  for (auto _ : state) {
    std::memcpy(out.data(), block.data(), kBlock * 2 * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_MemcpyOneBlock);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
