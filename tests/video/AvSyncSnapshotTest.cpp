// The A/V-sync snapshot lines with the probe on (this process turns it on before anything reads
// it, and asks for 100 snapshots a second): per-file lines of a silent file and of a file with
// sound through a fake audio link, the high-resolution bursts, labels and hints, and the audio
// stage snapshot.
#include <gtest/gtest.h>

#include <cstdlib>

#include "VideoTestSupport.h"
#include "composite/CompositeEngine.h"
#include "composite/ResourceFixture.h"
#include "composite/gpu/IGPUCompositor.h"
#include "main/factories/EngineGpu.h"
#include "platform/gpu/IGPUDevice.h"
#include "platform/gpu/soft/SoftGpu.h"
#include "session/SessionConfig.h"

using pexon::test::CountLinesContaining;
using pexon::test::HasLineContaining;

namespace {

// The comma operator runs setenv during static initialization, before any test starts; the 0
// stored only gives the call a place to run.
const int kFastSnapshots = (setenv("PEXON_AVSYNC_SNAPSHOT_HZ", "100", 1), 0);

using pexon::video::test::FakeAudioLink;
using pexon::video::test::Media;
using pexon::video::test::WaitFor;
using Result = pexon::video::FrameCache::FrameResult;

// The engine with its snapshot writers within reach.
class SnapshotEngine : public CompositeEngine {
 public:
  // The engine is built with an empty configuration and initialized only by the tests that need a
  // GPU.
  SnapshotEngine() : CompositeEngine({}) {}
  using CompositeEngine::EmitAvSyncHiresSnapshot;
  using CompositeEngine::EmitAvSyncLayerTelemetry;
  using CompositeEngine::EmitAvSyncSourceSnapshot;
  using CompositeEngine::EmitAvSyncTimelineSnapshot;
};

// A shown frame at a media time, 40 ms long, of a transport generation.
Result FrameOf(int64_t mediaUs, uint32_t generation) {
  Result r;
  r.hasFrame = true;
  r.frame.mediaPtsUs = pexon::TimeUs<pexon::MediaClockTag>(mediaUs);
  r.frame.durationUs = 40000;
  r.frame.generation = generation;
  return r;
}

class Snapshots : public pexon::test::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    // Each test gets a fresh fake link.
    link = std::make_shared<FakeAudioLink>();
  }
  void TearDown() override {
    // Unbinding in TearDown keeps a link bound by one test from reaching the next.
    pexon::video::BindAudioLink(nullptr);
    ResourceFixture::TearDown();
  }
  // A file opened with the fake link bound: its sound registers as source 5.
  std::unique_ptr<VideoSource> OpenWithSound() {
    // The link stays bound after the open; TearDown unbinds it.
    pexon::video::BindAudioLink(link);
    auto source = VideoSource::Open({Media("av48.mp4"), 320, 180}, "test", nullptr, nullptr);
    EXPECT_TRUE(source);
    EXPECT_EQ(source->audioSourceId(), 5u);
    return source;
  }

  std::shared_ptr<FakeAudioLink> link;
  SnapshotEngine engine;
};

TEST_F(Snapshots, ASilentFileLogsOnlyVideoOnlyLines) {
  auto gpu = pexon::gpu::OpenEngineGpu();
  engine.initialize(320, 180, gpu->Device(), gpu->MakeCompositor());
  SceneLayer layer;
  layer.layerId = "main";
  layer.resourceHash = "h";
  layer.resourceExt = "mp4";
  layer.fileName = "clip.mp4";
  layer.assetPath = SessionConfigLoader::Utf8ToWide(Media("silent.mp4"));
  layer.width = 320, layer.height = 180;
  ASSERT_EQ(engine.updateAssets(Scene("p", "S1", {layer}), {}), 0u);
  // Each updateVideos call drives one pass, repeated until three video-only lines have been
  // logged.
  ASSERT_TRUE(WaitFor([&] {
    engine.updateVideos();
    return CountLinesContaining(log->Messages(), "[avsync] [VONLY:main] video-only present: vpts = ") >= 3;
  }));
  // No line that compares video with sound, or with an epoch, may appear for a file without sound.
  for (const char* absent : {"VEPOCH", "AEPOCH", "HIRES", "PHASE", "[A/V:", "SOURCEFLOW", "BUFDYN", "HINT"}) {
    EXPECT_FALSE(HasLineContaining(log->Messages(), absent)) << absent;
  }
  EXPECT_FALSE(HasLineContaining(log->Messages(), "LIVE A/V STAGE SNAPSHOT")) << "no audio engine is bound";
  engine.clearCache({}, {}, std::nullopt);
}

TEST_F(Snapshots, OneLargeOffsetStartsABurstOfNinetyHighResolutionLines) {
  auto source = OpenWithSound();
  link->playheadGeneration = 1;
  const Result shown = FrameOf(2'000'000, 1);
  link->playheadUs = 2'020'000 + 40'000;  // 40 ms after the frame's middle
  // This single call, 40 ms off, starts the burst; of the 201 calls in all, only 90 log a HIRES
  // line, even though the 200 that follow are back in sync.
  engine.EmitAvSyncHiresSnapshot("main", *source, shown);
  link->playheadUs = 2'020'000;
  for (int i = 0; i < 200; ++i) engine.EmitAvSyncHiresSnapshot("main", *source, shown);
  EXPECT_EQ(CountLinesContaining(log->Messages(), "[avsync] [HIRES:main] wall="), 90);
  // direct = aud − vpts = 2.060 s − 2.020 s = +40.0 ms.
  EXPECT_TRUE(HasLineContaining(log->Messages(), "direct=+40.0ms vpts=2.020s aud=2.060s gen=1"));

  // Just after a seek the timeline plays another generation: nothing is compared.
  log->Clear();
  // The playhead now belongs to generation 2 while the shown frame is of generation 1.
  link->playheadGeneration = 2;
  link->playheadUs = 9'000'000;
  engine.EmitAvSyncHiresSnapshot("main", *source, shown);
  // Only the VEPOCH line is still logged, carrying the host time of 1 us passed here as wall and
  // target.
  engine.EmitAvSyncLayerTelemetry("main", *source, shown, pexon::TimeUs<pexon::HostClockTag>(1), true, 1.0);
  EXPECT_FALSE(HasLineContaining(log->Messages(), "HIRES"));
  EXPECT_FALSE(HasLineContaining(log->Messages(), "PHASE"));
  EXPECT_FALSE(HasLineContaining(log->Messages(), "[A/V:"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "[avsync] [VEPOCH:main] wall=1us vid_media=2020000us target=1us out_latency=0us"));
}

TEST_F(Snapshots, OffsetsOnTheBoundariesAreInSyncAndWithinOneFrame) {
  struct Case {
    double audioSec;
    const char* label;
    const char* hint;
  };
  // The label moves off "in sync" between a 1.0 ms and a 1.1 ms offset, and the hint moves off
  // "within 1-frame tolerance" between 33.3 ms and 33.4 ms.
  const Case cases[] = {
      {0.001, "(in sync)", "within 1-frame tolerance"},
      {-0.001, "(in sync)", "within 1-frame tolerance"},
      {0.0011, "(program audio AHEAD of video (leads))", "within 1-frame tolerance"},
      {-0.002, "(program audio BEHIND video (lags))", "within 1-frame tolerance"},
      {0.0333, "(program audio AHEAD of video (leads))", "within 1-frame tolerance"},
      {0.0334, "(program audio AHEAD of video (leads))", "program present/pacing path"},
  };
  pexon::video::BindAudioLink(link);
  for (const Case& c : cases) {
    log->Clear();
    // A fresh probe for each case holds only that case's single tick.
    pexon::avsync::LivePlaybackPtsProbe probe;
    probe.RecordPresentTick(1.0, 0.0, c.audioSec);
    engine.EmitAvSyncSourceSnapshot("main", 5, {0, 0, 0}, std::nullopt, 1, probe);
    EXPECT_TRUE(HasLineContaining(log->Messages(), c.label)) << c.audioSec;
    EXPECT_TRUE(HasLineContaining(log->Messages(), std::string("[avsync] [HINT:main]  ") + c.hint)) << c.audioSec;
    // No frame is buffered in any case, so the read-ahead line reports a drained ring.
    EXPECT_TRUE(HasLineContaining(log->Messages(), "[avsync] [BUFDYN:main] video read-ahead = (ring drained -- no buffered frame ahead)"));
  }
}

// An audio engine that has no output yet.
class SilentEngineLink : public FakeAudioLink {
 public:
  // With a sample rate of 0, every frame count in the snapshot is shown as 0 ms.
  int timelineSampleRate() const override { return 0; }
  // This backlog of 4800 frames appears as the 0 ms prime depth checked below.
  int deepestBacklogFrames() const override { return 4800; }
  pexon::video::OutputFifoProbeSnapshot outputFifoProbeSnapshot() const override {
    pexon::video::OutputFifoProbeSnapshot s;
    s.enabled = true;
    // Appears as "fifo_low=480 frames (0.0 ms)".
    s.minFifoFrames = 480;
    // Appears as a skipped catch-up of 0.0 ms.
    s.skippedFrames = 96;
    return s;
  }
};

TEST_F(Snapshots, TheStageSnapshotShowsFrameCountsAsZeroMillisecondsWithoutASampleRate) {
  // TearDown unbinds this link after the test.
  pexon::video::BindAudioLink(std::make_shared<SilentEngineLink>());
  engine.EmitAvSyncTimelineSnapshot();
  EXPECT_TRUE(HasLineContaining(log->Messages(), "[avsync] ===== LIVE A/V STAGE SNAPSHOT ====="));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "[avsync] [BUFFER] buffer-to-slowest prime depth = 0 ms / 0 ms cap"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "fifo_low=480 frames (0.0 ms)"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "catchup_output_skipped=0.0 ms"));
  EXPECT_TRUE(HasLineContaining(log->Messages(), "[avsync] [RING]   open-loop FIFO drift = no drop/fill yet (ring balanced so far)"));
}

}  // namespace
