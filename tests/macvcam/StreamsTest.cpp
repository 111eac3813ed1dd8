// The source and sink streams against clients of the camera host: applications that watch the
// camera and an engine that feeds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <condition_variable>
#include <deque>

#include <nlohmann/json.hpp>

#include "ExtensionFixture.h"
#include "PexonMacVCamSink.h"
#include "PexonMacVCamSource.h"
#include "support/Wait.h"

using pexon::test::Eventually;
using pexon::test::ExtensionLog;
using pexon::test::RunningExtension;
namespace host = pexon::vcam_host;

namespace {

// A client of the camera: the device, its streams, and the samples it received.
struct Watcher {
  // Connect may return null. The constructor then returns early with all ids at 0, so tests check
  // client before using a Watcher.
  explicit Watcher(const std::string& name) : client(host::Client::Connect(name)) {
    if (!client) return;
    // at(0) takes the first device and throws if the host lists none.
    device = client->ReadObjectList(host::kSystemObject, host::kSystemDevices).at(0);
    for (host::ObjectId id : client->ReadObjectList(device, host::kDeviceStreams)) {
      std::vector<std::uint8_t> dir;
      // The first byte of the direction property tells the streams apart: 1 is stored as the
      // source, anything else as the sink.
      client->GetPropertyData(id, {host::kStreamDirection}, 4, dir);
      (dir.at(0) == 1 ? source : sink) = id;
    }
    // Samples arrive through a callback, possibly on another thread, so every access to received
    // goes through the mutex.
    client->OnSourceSample([this](std::shared_ptr<host::SourceSample> s) {
      std::lock_guard lock(mutex);
      // The surface id is recorded so tests can tell whether samples share one backing buffer.
      received.push_back({s->discontinuity, s->presentationTime, s->hostTimeNs, s->pixelBuffer->Width(),
                          s->pixelBuffer->Height(), s->pixelBuffer->BackingSurface()->Id()});
    });
  }
  struct Received {
    std::uint32_t discontinuity;
    host::Time pts;
    std::uint64_t hostTimeNs;
    int width, height;
    std::uint32_t surface;
  };
  // A copy is returned under the lock, so callers can iterate without holding the mutex.
  std::vector<Received> Samples() {
    std::lock_guard lock(mutex);
    return received;
  }
  void Forget() {
    std::lock_guard lock(mutex);
    received.clear();
  }
  // A failed read, or a reply that is not 4 bytes, gives 0xFFFFFFFF. Otherwise the bytes form a
  // little-endian value, so 3,0,0,0 reads as 3.
  std::uint32_t ReadU32(host::ObjectId object, std::uint32_t selector) {
    std::vector<std::uint8_t> d;
    if (client->GetPropertyData(object, {selector}, 4, d) != 0 || d.size() != 4) return 0xFFFFFFFF;
    return std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 24;
  }

  std::unique_ptr<host::Client> client;
  host::ObjectId device = 0, source = 0, sink = 0;
  std::mutex mutex;
  std::vector<Received> received;
};

// This is a fixed client id, "test" as signing id, and this process's pid and effective uid. The
// uid matters to AuthorizedToStart.
host::ClientInfo Me() { return host::ClientInfo{"00000000-0000-4000-8000-000000000001", "test", ::getpid(), ::geteuid()}; }

host::SampleBuffer EngineFrame(int width, int height, host::Time pts, std::uint8_t luma) {
  // Every engine frame is created as 420v.
  auto pb = pexon::soft::PixelBuffer::Create(width, height, pexon::soft::kFourCC_420v, true);
  // BytesPerRow times height fills the whole luma plane, padding included, with one value.
  std::memset(pb->BaseAddress(0), luma, pb->BytesPerRow(0) * std::size_t(height));
  // Each frame lasts 1/30 s and carries a format description for its own size.
  return host::SampleBuffer{pb, pts, {1, 30}, pexonCameraFormatDescription(width, height)};
}

}  // namespace

// Two watchers start the source stream. The timer must keep running after the first stop and end
// only at the last.
TEST(SourceStream, TimerRunsFromTheFirstStartToTheLastStop) {
  ExtensionLog log;
  RunningExtension ext;
  ASSERT_TRUE(ext.started);
  Watcher a(ext.name), b(ext.name);
  ASSERT_TRUE(a.client && b.client);
  auto& source = ext.device().source();
  ASSERT_EQ(a.client->StartStream(a.device, a.source), 0);
  ASSERT_EQ(b.client->StartStream(b.device, b.source), 0);
  // Both starts are counted before this line is checked, so it must report consumers=2.
  EXPECT_TRUE(log.Has("Source: Source stream: startStream (consumers=2)"));
  // A client that only connects is not a consumer.
  Watcher idle(ext.name);
  ASSERT_TRUE(idle.client);
  nlohmann::json payload;
  // The registry is updated asynchronously, so it is polled until two consumers are listed.
  ASSERT_TRUE(Eventually([&] {
    const auto data = ext.device().buildConsumersData();
    payload = nlohmann::json::parse(std::string(data.begin(), data.end()));
    return payload["consumers"].size() == 2u;
  })) << payload.dump();
  // A connected client that never started the stream must not be in the list.
  for (const auto& consumer : payload["consumers"]) EXPECT_NE(consumer["id"], idle.client->Id());
  ASSERT_EQ(a.client->StopStream(a.device, a.source), 0);
  EXPECT_TRUE(log.Has("Source: Source stream: stopStream (consumers=1)"));
  // One consumer still remains, so the timer keeps running.
  EXPECT_TRUE(source.timerRunning());
  // The one still watching keeps getting placeholders.
  b.Forget();
  // Old samples are forgotten first, so these three arrive after the first stop.
  ASSERT_TRUE(Eventually([&] { return b.Samples().size() >= 3; }));
  ASSERT_EQ(b.client->StopStream(b.device, b.source), 0);
  EXPECT_TRUE(log.Has("Source: Source stream: stopStream (consumers=0)"));
  // The last stop ends the timer.
  EXPECT_FALSE(source.timerRunning());
  // Both authorised clients are registered: the client id the host gave, no signing id, the pid.
  EXPECT_TRUE(log.Has("Device: Consumer connected: id=" + a.client->Id() + " signing_id= pid=" + std::to_string(::getpid())));
}

TEST(SourceStream, StopWithoutStartStaysAtZero) {
  ExtensionLog log;
  RunningExtension ext;
  auto& source = ext.device().source();
  // Calling the source directly with no prior start must return 0 and leave the count at zero.
  EXPECT_EQ(source.StopStream(Me()), 0);
  EXPECT_TRUE(log.Has("Source: Source stream: stopStream (consumers=0)"));
  EXPECT_FALSE(source.timerRunning());
  EXPECT_FALSE(ext.device().isStreaming());
}

TEST(SourceStream, FirstPlaceholderAfterEachFirstStartIsADiscontinuity) {
  RunningExtension ext;
  ASSERT_TRUE(ext.started);
  Watcher w(ext.name);
  ASSERT_TRUE(w.client);
  // Two start/stop rounds check that the discontinuity flag is set again after each new first
  // start.
  for (int round = 0; round < 2; ++round) {
    w.Forget();
    ASSERT_EQ(w.client->StartStream(w.device, w.source), 0);
    ASSERT_TRUE(Eventually([&] { return w.Samples().size() >= 4; }));
    ASSERT_EQ(w.client->StopStream(w.device, w.source), 0);
    auto samples = w.Samples();
    // A placeholder of the previous round may still have been on its way when this round began:
    // the new stream's samples start at its discontinuity.
    const auto first = std::find_if(samples.begin(), samples.end(), [](const auto& s) { return s.discontinuity == 2u; });
    // Every round must contain a sample flagged 2, marking where the new stream begins.
    ASSERT_NE(first, samples.end()) << round;
    // At most one stale placeholder from the previous round may precede that mark.
    EXPECT_LE(first - samples.begin(), 1) << round;
    // Any such stale sample was stamped before the new stream's first one.
    for (auto late = samples.begin(); late != first; ++late) EXPECT_LT(late->hostTimeNs, first->hostTimeNs) << round;
    samples.erase(samples.begin(), first);
    // After the mark, only the first sample carries discontinuity 2.
    for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_EQ(samples[i].discontinuity, 0u) << round << "/" << i;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].width, 1920);
      EXPECT_EQ(samples[i].height, 1080);
      // The tick's own time, in nanoseconds with its fraction kept: every placeholder has its own.
      EXPECT_EQ(std::uint64_t(samples[i].pts.value), samples[i].hostTimeNs);
      // Each tick has a strictly later host time, so no two placeholders share a time.
      if (i > 0) {
        EXPECT_GT(samples[i].hostTimeNs, samples[i - 1].hostTimeNs);
      }
    }
  }
}

TEST(SourceStream, NoPlaceholderWhileTheSinkStreams) {
  RunningExtension ext;
  ASSERT_TRUE(ext.started);
  Watcher w(ext.name);
  ASSERT_TRUE(w.client);
  auto& source = ext.device().source();
  ASSERT_EQ(w.client->StartStream(w.device, w.source), 0);
  // Waiting for one sample confirms the timer is sending before the sink flag is set.
  ASSERT_TRUE(Eventually([&] { return !w.Samples().empty(); }));
  // The engine feeds the camera: the timer goes on but sends nothing.
  ext.device().setSinkStreaming(true);
  // Both counts are snapshotted so the next checks measure only the ticks after the flag changed.
  const auto sent = source.stream().SentCount();
  const auto ticks = source.ticks();
  ASSERT_TRUE(Eventually([&] { return source.ticks() >= ticks + 5; }));
  EXPECT_LE(source.stream().SentCount(), sent + 1);  // at most one tick that read the flag just before
  // After the one tick that may have raced the flag, five more ticks send nothing at all.
  const auto quiet = source.stream().SentCount();
  const auto later = source.ticks();
  ASSERT_TRUE(Eventually([&] { return source.ticks() >= later + 5; }));
  EXPECT_EQ(source.stream().SentCount(), quiet);
  // The engine goes away: the placeholder comes back, not marked as a discontinuity.
  w.Forget();
  // Clearing the flag is enough to resume placeholders. The stream was never stopped.
  ext.device().setSinkStreaming(false);
  ASSERT_TRUE(Eventually([&] { return !w.Samples().empty(); }));
  // The stream was never restarted, so the resumed placeholder carries discontinuity 0.
  EXPECT_EQ(w.Samples()[0].discontinuity, 0u);
}

TEST(SourceStream, OtherFormatIndexIsLoggedAndIgnored) {
  ExtensionLog log;
  RunningExtension ext;
  ASSERT_TRUE(ext.started);
  // Index 1 is a little-endian 32-bit value.
  const std::uint8_t one[] = {1, 0, 0, 0};
  // The write returns 0 and is only logged, so the source keeps index 0 and its one 420v 1920x1080
  // format.
  EXPECT_EQ(ext.device().source().SetProperty({host::kStreamFormatIndex}, one), 0);
  EXPECT_TRUE(log.Has("Source: Consumer requested format index 1"));
  Watcher w(ext.name);
  EXPECT_EQ(w.ReadU32(w.source, host::kStreamFormatIndex), 0u);
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(w.client->GetPropertyData(w.source, {host::kStreamFormat}, 1024, bytes), 0);
  // The format is decoded from its encoded bytes. An empty result means the bytes did not decode.
  auto format = host::DecodeFormat(bytes);
  ASSERT_TRUE(format);
  EXPECT_EQ(format->mediaSubtype, pexon::soft::kFourCC_420v);
  EXPECT_EQ(format->width, 1920);
  EXPECT_EQ(format->height, 1080);
  EXPECT_EQ(format->extensions.at(host::kAttachmentTransferFunction), host::kItuR709);
}

TEST(SinkStream, PropertiesAndFormat) {
  RunningExtension ext;
  ASSERT_TRUE(ext.started);
  Watcher w(ext.name);
  ASSERT_TRUE(w.client);
  // The sink offers a queue of 3 and needs 1 buffer before starting.
  EXPECT_EQ(w.ReadU32(w.sink, host::kStreamSinkQueueSize), 3u);
  EXPECT_EQ(w.ReadU32(w.sink, host::kStreamBuffersForStartup), 1u);
  EXPECT_EQ(w.ReadU32(w.sink, host::kStreamFormatIndex), 0u);
  std::vector<std::uint8_t> d;
  ASSERT_EQ(w.client->GetPropertyData(w.sink, {host::kStreamFrameDuration}, 12, d), 0);
  // 12 bytes: value 1 as a little-endian 64-bit integer, then timescale 30 as a 32-bit integer,
  // which is 1/30 s.
  EXPECT_EQ(d, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0}));
  ASSERT_EQ(w.client->GetPropertyData(w.sink, {host::kObjectName}, 64, d), 0);
  EXPECT_EQ(std::string(d.begin(), d.end()), "Pexon Virtual Cam Input");
  // Source and sink have different names, the sink's marked as the input.
  ASSERT_EQ(w.client->GetPropertyData(w.source, {host::kObjectName}, 64, d), 0);
  EXPECT_EQ(std::string(d.begin(), d.end()), "Pexon Virtual Cam");
}

TEST(SinkStream, StartWithoutClientConsumesNothing) {
  ExtensionLog log;
  RunningExtension ext;
  auto& sink = ext.device().sink();
  // Starting the sink directly, with no host client behind it, counts one sink but does not begin
  // consuming.
  EXPECT_EQ(sink.StartStream(Me()), 0);
  EXPECT_TRUE(log.Has("Sink: Sink stream: startStream (sinks=1)"));
  EXPECT_TRUE(log.Has("Sink: Sink stream: startStream called without client"));
  EXPECT_FALSE(sink.consuming());
  EXPECT_FALSE(ext.device().isSinkStreaming());
  EXPECT_EQ(sink.StopStream(Me()), 0);
  EXPECT_TRUE(log.Has("Sink: Sink stream: stopStream (sinks=0, stopping consumer)"));
  // The stop brings the count back to zero.
  EXPECT_EQ(sink.streamingCount(), 0u);
  // A stop while idle stays at 0 and says so again.
  EXPECT_EQ(sink.StopStream(Me()), 0);
  // A second stop at zero repeats the same log line. The count does not go below zero.
  EXPECT_EQ(log.Count("Sink: Sink stream: stopStream (sinks=0, stopping consumer)"), 2u);
}

TEST(SinkStream, ConsumesFromTheFirstStartToTheLastStopAndOnlyForItsOwnUser) {
  ExtensionLog log;
  RunningExtension ext;
  auto& sink = ext.device().sink();
  host::ClientInfo stranger = Me();
  // Only the uid differs from Me(). A different user is refused.
  stranger.uid = ::geteuid() + 1;
  EXPECT_FALSE(sink.AuthorizedToStart(stranger));
  ASSERT_TRUE(sink.AuthorizedToStart(Me()));
  // Two starts: only the first begins consuming, so the start message is logged once.
  sink.StartStream(Me());
  sink.StartStream(Me());
  EXPECT_TRUE(log.Has("Sink: Sink: started consuming buffers from client"));
  EXPECT_TRUE(sink.consuming());
  EXPECT_TRUE(ext.device().isSinkStreaming());
  // After one of two stops, one sink remains and consuming continues.
  sink.StopStream(Me());
  EXPECT_TRUE(log.Has("Sink: Sink stream: stopStream (sinks=1)"));
  EXPECT_TRUE(sink.consuming());
  // The last stop ends consuming and clears the device's sink flag.
  sink.StopStream(Me());
  EXPECT_FALSE(sink.consuming());
  EXPECT_FALSE(ext.device().isSinkStreaming());
  EXPECT_EQ(log.Count("Sink: Sink: started consuming buffers from client"), 1u);
}

TEST(SinkStream, PullsAndReportsEveryBufferAndForwardsOnlyWhileWatchedWithAValidTime) {
  RunningExtension ext;
  ASSERT_TRUE(ext.started);
  Watcher engine(ext.name), viewer(ext.name);
  ASSERT_TRUE(engine.client && viewer.client);
  auto& sink = ext.device().sink();
  auto& source = ext.device().source();
  // The client's copy of the sink queue has the same capacity the sink advertises.
  auto queue = engine.client->CopyBufferQueue(engine.sink);
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->Capacity(), 3u);
  ASSERT_EQ(engine.client->StartStream(engine.device, engine.sink), 0);
  ASSERT_TRUE(sink.consuming());

  // Nobody watches: pulled and reported, never forwarded.
  ASSERT_EQ(engine.client->Enqueue(engine.sink, queue, EngineFrame(1280, 720, {1'000'000, 1'000'000}, 80)), 0);
  // The buffer is taken off the queue and reported, but with no viewer nothing reaches the source.
  ASSERT_TRUE(Eventually([&] { return sink.stream().ScheduledOutputCount() >= 1 && queue->Count() == 0; }));
  EXPECT_EQ(source.stream().SentCount(), 0u);
  EXPECT_EQ(ext.provider->provider().Host()->LastScheduledOutput(engine.sink).first, 1u);

  // Watched: an invalid time is reported but not forwarded; a valid one arrives as it came.
  ASSERT_EQ(viewer.client->StartStream(viewer.device, viewer.source), 0);
  // Timescale 0 makes this time invalid. The buffer is reported but not forwarded.
  ASSERT_EQ(engine.client->Enqueue(engine.sink, queue, EngineFrame(1280, 720, {5, 0}, 90)), 0);
  ASSERT_TRUE(Eventually([&] { return sink.stream().ScheduledOutputCount() >= 2; }));
  EXPECT_EQ(source.stream().SentCount(), 0u);
  // 7,500,000 / 3,000,000 is 2.5 s. The viewer should see 2,500,000,000 ns as its host time.
  ASSERT_EQ(engine.client->Enqueue(engine.sink, queue, EngineFrame(1280, 720, {7'500'000, 3'000'000}, 100)), 0);
  ASSERT_TRUE(Eventually([&] { return !viewer.Samples().empty(); }));
  const auto got = viewer.Samples()[0];
  EXPECT_EQ(got.width, 1280);  // frames keep their own size
  EXPECT_EQ(got.height, 720);
  EXPECT_EQ(got.pts.value, 7'500'000);
  EXPECT_EQ(got.pts.timescale, 3'000'000);
  EXPECT_EQ(got.hostTimeNs, 2'500'000'000u);
  EXPECT_EQ(got.discontinuity, 0u);
  // The sink reports a buffer once it has handed it on: the viewer may have it first.
  ASSERT_TRUE(Eventually([&] { return sink.stream().ScheduledOutputCount() >= 3; }));
  // Exactly three buffers were enqueued, and each was reported once.
  EXPECT_EQ(sink.stream().ScheduledOutputCount(), 3u);
  // No placeholder went out while the engine fed the camera.
  EXPECT_EQ(source.stream().SentCount(), 1u);
}

// Nanoseconds are value × 1e9 / timescale, with the remainder dropped. Timescale 0, negative
// values and results above the 64-bit maximum of 18,446,744,073,709,551,615 give no value, so
// 18,446,744,073 s fits but 18,446,744,074 s does not.
TEST(SinkStream, HostTimeNanoseconds) {
  const struct {
    host::Time time;
    std::optional<std::uint64_t> ns;
  } cases[] = {
      {{0, 1}, 0u},
      {{1, 3}, 333'333'333u},                       // the fraction is cut
      {{90'000, 90'000}, 1'000'000'000u},
      {{5, 0}, std::nullopt},                       // invalid
      {{-1, 30}, std::nullopt},                     // negative
      {{INT64_MAX, 1}, std::nullopt},               // beyond 64-bit nanoseconds
      {{18'446'744'073, 1}, 18'446'744'073'000'000'000u},
      {{18'446'744'074, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case prints its value and timescale when it fails.
    EXPECT_EQ(PexonMacVCamSink::hostTimeNanoseconds(c.time), c.ns) << c.time.value << "/" << c.time.timescale;
  }
}
