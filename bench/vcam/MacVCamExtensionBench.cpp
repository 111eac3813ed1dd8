// The camera extension at 1920x1080 '420v': the time from the engine's enqueue of a buffer to its
// arrival at a watching client (through the sink's 1/90 s consume timer, without a pixel copy),
// and one placeholder tick, beside the floor of one memcpy of the frame.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "PexonMacVCamDevice.h"
#include "PexonMacVCamPlaceholder.h"
#include "PexonMacVCamProvider.h"
#include "PexonMacVCamSink.h"

namespace host = pexon::vcam_host;

namespace {
// A 4:2:0 frame is a full luma plane plus chroma at half its size: 1920*1080*3/2 = 3110400 bytes.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr std::size_t kFrameBytes = std::size_t(kWidth) * kHeight * 3 / 2;

// DoNotOptimize and ClobberMemory keep the compiler from dropping a copy whose result nothing
// reads.
void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> a(kFrameBytes, 1), b(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kFrameBytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Returns the first stream of the device whose direction property has direction as its first byte,
// or 0 when none matches or every read fails; the callers pass 0 for the sink and 1 for the
// source.
host::ObjectId StreamOf(host::Client& client, host::ObjectId device, std::uint32_t direction) {
  for (host::ObjectId id : client.ReadObjectList(device, host::kDeviceStreams)) {
    std::vector<std::uint8_t> dir;
    if (client.GetPropertyData(id, {host::kStreamDirection}, 4, dir) == 0 && dir.size() == 4 && dir[0] == direction) return id;
  }
  return 0;
}

void BM_EnqueueToSourceClient(benchmark::State& state) {
  // The process id in the service name keeps concurrent runs from using the same name.
  const std::string name = "pexon.bench.macvcam." + std::to_string(::getpid());
  PexonMacVCamProvider provider("DC9EC321-B6B3-46DA-86EC-4D58DAD2C951", "1AE8D575-CF0F-40AB-957A-892783D99EEF", "/nonexistent");
  std::string error;
  if (!provider.provider().StartService(name, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Two clients of one service: engine feeds the sink and viewer watches the source.
  auto engine = host::Client::Connect(name);
  auto viewer = host::Client::Connect(name);
  const host::ObjectId device = engine->ReadObjectList(host::kSystemObject, host::kSystemDevices).at(0);
  const host::ObjectId sink = StreamOf(*engine, device, 0), source = StreamOf(*viewer, device, 1);
  // The callback's release increment pairs with the loop's acquire loads, so each arrival is seen
  // by the waiting loop.
  std::atomic<std::uint64_t> arrived{0};
  viewer->OnSourceSample([&](std::shared_ptr<host::SourceSample> sample) {
    sample->Release();
    arrived.fetch_add(1, std::memory_order_release);
  });
  auto queue = engine->CopyBufferQueue(sink);
  engine->StartStream(device, sink);
  viewer->StartStream(device, source);
  std::vector<pexon::soft::Ref<pexon::soft::PixelBuffer>> buffers;
  // Three buffers are used round-robin, so consecutive samples never share a buffer.
  for (int i = 0; i < 3; ++i) buffers.push_back(pexon::soft::PixelBuffer::Create(kWidth, kHeight, pexon::soft::kFourCC_420v, true));
  std::int64_t pts = 1;
  std::size_t next = 0;
  for (auto _ : state) {
    // The count is read before the enqueue, so the wait below ends only on an arrival after it; a
    // full queue is retried, and that time is counted too.
    const std::uint64_t before = arrived.load(std::memory_order_acquire);
    // pts counts up from 1 with timescale 30, and each sample lasts 1/30 s; for example, the third
    // iteration stamps 3/30 s on buffers[2].
    host::SampleBuffer sample{buffers[next++ % buffers.size()], {pts++, 30}, {1, 30}, pexonCameraFormatDescription(kWidth, kHeight)};
    while (engine->Enqueue(sink, queue, sample) == host::kStatusQueueFull) std::this_thread::yield();
    while (arrived.load(std::memory_order_acquire) == before) std::this_thread::yield();
  }
  // Streams stop in the reverse of the order they started.
  viewer->StopStream(device, source);
  engine->StopStream(device, sink);
}
BENCHMARK(BM_EnqueueToSourceClient)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What a tick costs once the card exists: the sink flag and a new sample around the same buffer.
void BM_PlaceholderTick(benchmark::State& state) {
  PexonMacVCamProvider provider("DC9EC321-B6B3-46DA-86EC-4D58DAD2C951", "1AE8D575-CF0F-40AB-957A-892783D99EEF", "/nonexistent");
  PexonMacVCamPlaceholder card(kWidth, kHeight, "/nonexistent");
  // The first sample is made outside the timed loop, so the loop measures only the ticks after it.
  card.sampleBuffer({0, 30});
  for (auto _ : state) {
    // A streaming sink means ticks are not the path being measured, so the run is marked as an
    // error.
    if (provider.device().isSinkStreaming()) state.SkipWithError("sink streaming");
    // This timestamp is the host clock in nanoseconds, on a 1e9 timescale.
    auto sample = card.sampleBuffer({std::int64_t(host::HostTimeNs()), 1'000'000'000});
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_PlaceholderTick)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs the three benchmarks registered above.
BENCHMARK_MAIN();
