// Decoding a 10 s 1920x1080 H.264 file through the media source into NV12 pixel buffers, beside a
// plain libavcodec decode loop of the same file (the floor, also run in each iteration of the
// media source's benchmark). Both count frames per CPU second of the whole process;
// `ratio_to_plain_loop` shows what the layer adds (one NV12 copy per frame and the worker's
// bookkeeping).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock/HostTime.h"
#include "video/MediaSource.h"

#include "support/PlainDecode.h"

namespace {

std::string MediaPath() {
  const char* env = std::getenv("PEXON_BENCH_MEDIA");
  return env ? env : PEXON_BENCH_MEDIA;
}

void BM_PlainLibavcodecDecode(benchmark::State& state) {
  int64_t frames = 0;
  for (auto _ : state) {
    const pexon::bench::PlainDecode decoded = pexon::bench::DecodeWithLibavcodec(MediaPath());
    if (!decoded.ok) {
      state.SkipWithError("media file missing: run ctest -R video_media_files first");
      return;
    }
    frames += decoded.frames;
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_PlainLibavcodecDecode)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The media source paces decoding to the host clock; a clock running 64 times fast lets it decode
// as fast as it can while its pacing logic runs as usual.
int64_t FastClock() { return pexon::audio::HostTimeNowUs() * 64; }

void BM_MediaSourceDecodeToNv12(benchmark::State& state) {
  pexon::video::SetMediaHostClock(&FastClock);
  int64_t total = 0, plainFrames = 0;
  double cpu = 0.0, plainCpu = 0.0;
  for (auto _ : state) {
    const double start = pexon::bench::ProcessCpuSeconds();
    std::atomic<int64_t> frames{0};
    pexon::video::MediaSource source(MediaPath());
    source.setDeferStart(true);
    source.setLoopEnabled(false);
    source.setVideoFrameCallback([&](pexon::video::TimedVideoFrame f) {
      benchmark::DoNotOptimize(f.hw->pixelBuffer.get());
      frames++;
    });
    if (!source.open(0, 0)) {
      state.SkipWithError("media file missing: run ctest -R video_media_files first");
      break;
    }
    source.start(false);
    while (!source.isPaused() && source.state() != pexon::video::MediaSource::kStopped)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    source.stop();
    total += frames.load();
    cpu += pexon::bench::ProcessCpuSeconds() - start;
    // The floor in the same iteration: the plain loop on the same file.
    state.PauseTiming();
    const pexon::bench::PlainDecode plain = pexon::bench::DecodeWithLibavcodec(MediaPath());
    plainFrames += plain.frames;
    plainCpu += plain.cpuSeconds;
    state.ResumeTiming();
  }
  pexon::video::SetMediaHostClock(nullptr);
  state.SetItemsProcessed(total);
  // Frames per CPU second of the media source over the plain loop's (1 = no cost of its own).
  if (cpu > 0 && plainCpu > 0 && plainFrames > 0) {
    state.counters["plain_loop_fps_per_cpu_s"] = double(plainFrames) / plainCpu;
    state.counters["ratio_to_plain_loop"] = (double(total) / cpu) / (double(plainFrames) / plainCpu);
  }
}
BENCHMARK(BM_MediaSourceDecodeToNv12)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
