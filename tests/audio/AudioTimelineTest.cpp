/*
 * Drives the audio timeline with explicit media and host clocks. Producers push interleaved stereo
 * blocks carrying a media pts, a host push time and a transport generation, and each pull is one
 * mixer pass of 480 frames into a playback buffer and an optional record buffer. The cases cover
 * slot allocation and reuse, the soft limiter, jitter snapping, transport gating on primed video,
 * resync of lagging sources, fades around short blocks, producer clock gaps, flush and anchor, and
 * the probe's counters and log lines.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/AudioTimeline.h"
#include "support/LogCapture.h"

using pexon::test::CountLinesContaining;
using pexon::test::LogCapture;
using namespace pexon::audio;
using pexon::TimeUs;
using pexon::HostClockTag;
using pexon::MediaClockTag;

namespace {

// 480 frames at 48000 Hz is 10 ms, so mix clocks 0, 10000, 20000 are one block apart.
constexpr int kBlock = 480;
constexpr int kRate = 48000;

// Drives a timeline the way producers and the mixer do, with explicit clocks.
struct Harness {
  explicit Harness(bool probe = false) : timeline(probe) {}

  // Fills frames*2 samples with one value, so every frame of the block carries that value on both
  // channels.
  void push(std::uint32_t id, std::int64_t ptsUs, int frames, float value, std::int64_t hostUs,
            std::uint32_t generation = 0) {
    std::vector<float> block(static_cast<std::size_t>(frames) * 2, value);
    timeline.pushAudio(id, TimeUs<MediaClockTag>(ptsUs), block.data(), frames, 2,
                       TimeUs<HostClockTag>(hostUs), generation);
  }
  // One mixer pass at the given mix clock; returns the playback block.
  const std::vector<float>& pull(std::int64_t mixClockUs, bool withRecord = true) {
    // A null record pointer stands for a mixer pass without a record bus.
    timeline.pullMixed(play.data(), withRecord ? record.data() : nullptr, kBlock, 2, mixClockUs);
    return play;
  }
  // Converts buffered microseconds to frames; for example, 100000 us * 48000 / 1000000 gives 4800
  // frames.
  std::int64_t bufferedFrames(std::uint32_t id) const {
    return timeline.sourceBufferedUs(id) * kRate / 1000000;
  }

  AudioTimeline timeline;
  std::vector<float> play = std::vector<float>(kBlock * 2);
  std::vector<float> record = std::vector<float>(kBlock * 2);
};

}  // namespace

TEST(AudioTimeline, SlotsRunOutAtSixteenAndReturnTwoPassesAfterRemoval) {
  LogCapture log("audio");
  Harness h;
  std::vector<std::uint32_t> ids;
  // Ids are handed out in order from 1 to 16.
  for (int i = 0; i < 16; ++i) ids.push_back(h.timeline.addSource(kAudioRouteBoth));
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(h.timeline.addSource(kAudioRoutePlayback), 0u);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "error|[AudioTimeline] No free source slots (max=16)"), 1);
  // Both routes together show as bus mask 0x3.
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[AudioTimeline] Added source 3 (ring buffer, 1000ms, bus=0x3)"), 1);

  h.timeline.removeSource(ids[4]);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[AudioTimeline] Removed source 5"), 1);
  // The freed slot is not reusable right after removal, nor after one pass; only after the second
  // pass does an add succeed.
  EXPECT_EQ(h.timeline.addSource(kAudioRouteBoth), 0u);
  h.pull(0);
  EXPECT_EQ(h.timeline.addSource(kAudioRouteBoth), 0u);
  h.pull(10000);
  const std::uint32_t again = h.timeline.addSource(kAudioRouteRecord);
  // The returned slot carries a new id, 17, rather than the removed 5.
  EXPECT_EQ(again, 17u);
  // The old id is gone for good.
  h.push(ids[4], 0, kBlock, 0.5f, 1000);
  EXPECT_EQ(h.timeline.sourceBufferedUs(ids[4]), 0);
  EXPECT_EQ(h.timeline.sourceReadyGeneration(ids[4]), kNoGeneration);
  EXPECT_FALSE(h.timeline.sourcePlayhead(ids[4]).has_value());
}

TEST(AudioTimeline, SoftLimitKeepsQuietSamplesAndBendsLoudOnes) {
  struct Case {
    float in;
    float out;
  } cases[] = {
      {0.0f, 0.0f},       {0.5f, 0.5f},        {0.9f, 0.9f},          {-0.9f, -0.9f},
      {0.95f, 0.94621f},  {-0.95f, -0.94621f}, {1.0f, 0.97616f},      {-1.0f, -0.97616f},
      {2.0f, 1.0f},       {-2.0f, -1.0f},      {100.0f, 1.0f},
  };
  // Every case at every place of a group, and in the tail after the last whole group.
  for (int n : {1, 8, 11}) {
    for (const auto& c : cases) {
      for (int at = 0; at < n; ++at) {
        std::vector<float> x(n, 0.25f);
        x[at] = c.in;
        SoftLimit(x.data(), n);
        EXPECT_NEAR(x[at], c.out, 2e-5f) << "in " << c.in << " at " << at << " of " << n;
        // Magnitudes up to 0.9 pass bit-exact; above that they bend, so 1.0 becomes 0.97616, and
        // from 2.0 upward they clamp to 1.0.
        if (std::fabs(c.in) <= 0.9f) {
          EXPECT_EQ(x[at], c.in);
        }
        EXPECT_LE(std::fabs(x[at]), 1.0f);
        // Every other sample is left untouched, so the limiter works on each sample alone.
        for (int j = 0; j < n; ++j) {
          if (j != at) {
            EXPECT_EQ(x[j], 0.25f);
          }
        }
      }
    }
  }
  std::vector<float> dst = {1, 2, 3, 4, 5};
  const std::vector<float> src = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  // MixInto adds element-wise with no limiting, so 1 + 0.5 gives 1.5.
  MixInto(dst.data(), src.data(), 5);
  EXPECT_EQ(dst, (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f, 5.5f}));
}

TEST(AudioTimeline, LimitsThePlaybackMixOnlyWhenSourcesSum) {
  Harness h;
  const std::uint32_t a = h.timeline.addSource(kAudioRoutePlayback);
  // 960 frames feed two passes.
  h.push(a, 0, 2 * kBlock, 0.95f, 1000);
  h.pull(0);  // fades in
  // A single playback source at 0.95 comes through unlimited; limited, it would read 0.94621.
  EXPECT_EQ(h.pull(10000)[0], 0.95f);
  EXPECT_EQ(h.record[0], 0.0f);  // playback only

  Harness two;
  const std::uint32_t x = two.timeline.addSource(kAudioRouteBoth);
  const std::uint32_t y = two.timeline.addSource(kAudioRouteBoth);
  two.push(x, 0, 2 * kBlock, 0.5f, 1000);
  two.push(y, 0, 2 * kBlock, 0.5f, 1000);
  two.pull(0);
  two.pull(10000);
  // Two sources at 0.5 sum to 1.0, which is limited to 0.97616 on both buses.
  EXPECT_NEAR(two.play[0], 0.97616f, 2e-5f);
  EXPECT_NEAR(two.record[kBlock * 2 - 1], 0.97616f, 2e-5f);

  // One source on the record bus is limited all the same.
  Harness rec;
  const std::uint32_t r = rec.timeline.addSource(kAudioRouteRecord);
  rec.push(r, 0, 2 * kBlock, 2.0f, 1000);
  rec.pull(0);
  rec.pull(10000);
  // 2.0 clamps to 1.0 on the record bus, and the playback bus stays silent.
  EXPECT_EQ(rec.record[5], 1.0f);
  EXPECT_EQ(rec.play[5], 0.0f);
}

TEST(AudioTimeline, SnapsJitterWithinSeventyMilliseconds) {
  struct Case {
    std::int64_t offsetUs;
    std::int64_t used;
  } cases[] = {{0, 10000}, {50000, 10000}, {-69999, 10000}, {70000, 80000}, {-70000, -60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offsetUs);
    Harness h(true);
    const std::uint32_t id = h.timeline.addSource(kAudioRoutePlayback);
    h.push(id, 0, kBlock, 0.1f, 1000);
    // The first 10 ms block predicts the next pts as 10000. Offsets below 70 ms either way snap to
    // it, so 50000 still reads 10000, while 70000 is taken as given: 10000 + 70000 gives 80000.
    h.push(id, 10000 + c.offsetUs, kBlock, 0.1f, 11000);
    const SourceFlowSnapshot s = h.timeline.sourceFlowSnapshot(id);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.lastPushPtsUs, c.used);
    EXPECT_EQ(s.predictedEndPtsUs, c.used + 10000);
    EXPECT_EQ(s.framesWritten, 2 * kBlock);
  }
}

// 9600 frames is 200 ms at 48 kHz; with one frame fewer, or without primed video, the source stays
// silent.
TEST(AudioTimeline, AwaitingVideoNeedsTwoHundredMillisecondsAndThePrimedVideo) {
  struct Case {
    const char* name;
    int frames;
    bool videoPrimed;
    bool sounds;
  } cases[] = {
      {"9599 frames", 9599, true, false},
      {"video not primed", 9600, false, false},
      {"both", 9600, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("audio");
    Harness h;
    const std::uint32_t id = h.timeline.addSource(kAudioRoutePlayback);
    h.timeline.enableTransportSync(id);
    h.timeline.beginTransportSegment(id, 4, false);
    EXPECT_EQ(CountLinesContaining(log.Lines(), "[AudioTimeline] Begin transport source=1 gen=4 preserve=false"), 1);
    h.push(id, 0, kBlock, 0.5f, 1000, 3);  // an old generation is dropped
    EXPECT_EQ(h.timeline.sourceBufferedUs(id), 0);
    h.push(id, 0, c.frames, 0.5f, 2000, 4);
    if (c.videoPrimed) {
      h.timeline.markVideoPrimed(id, 5);  // not the current generation: ignored
      h.pull(0);
      // Until its own generation is primed, the source gives no output.
      EXPECT_EQ(h.play[kBlock * 2 - 1], 0.0f);
      h.timeline.markVideoPrimed(id, 4);
    }
    h.pull(10000);
    EXPECT_EQ(h.play[kBlock * 2 - 1] != 0.0f, c.sounds);
    // The ready and playhead generations read 4 only once the source sounds, and kNoGeneration
    // otherwise.
    EXPECT_EQ(h.timeline.sourceReadyGeneration(id), c.sounds ? 4u : kNoGeneration);
    EXPECT_EQ(h.timeline.sourcePlayheadGeneration(id), c.sounds ? 4u : kNoGeneration);
  }
}

TEST(AudioTimeline, ResynchronisesASourceLaggingMoreThan220Milliseconds) {
  struct Case {
    std::int64_t lagUs;
    std::int64_t skipped;
  } cases[] = {{220000, 0}, {221000, 10608}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lagUs);
    LogCapture log("audio");
    Harness h;
    const std::uint32_t id = h.timeline.addSource(kAudioRoutePlayback);
    // 100 blocks of 10 ms is 48000 frames, one second buffered.
    for (int i = 0; i < 100; ++i) h.push(id, i * 10000LL, kBlock, 0.5f, 1000 + i * 10000LL);
    h.pull(0);  // anchors at media time 0
    h.pull(10000 + c.lagUs);
    // After two passes 960 frames are consumed. At exactly 220 ms of lag nothing is skipped; at
    // 221 ms the whole lag is skipped, 221000 * 48000 / 1000000 = 10608 frames.
    EXPECT_EQ(h.bufferedFrames(id), 48000 - 2 * kBlock - c.skipped);
    h.push(id, 1000000, kBlock, 0.5f, 1000000);
    EXPECT_EQ(CountLinesContaining(log.Lines(), "[avsync] [DROP] stage=source-resync"), c.skipped > 0 ? 1 : 0);
  }
  // The table of the rule itself.
  EXPECT_EQ(SkipAheadFrames(220000, 48000, 480, kRate), 0);
  EXPECT_EQ(SkipAheadFrames(221000, 48000, 480, kRate), 10608);
  // 900 ms of lag is 43200 frames, more than the 5000 buffered, so the skip is capped at 5000 -
  // 480 = 4520, leaving one block. With only one block or less buffered, nothing is skipped.
  EXPECT_EQ(SkipAheadFrames(900000, 5000, 480, kRate), 4520);  // keeps one block
  EXPECT_EQ(SkipAheadFrames(900000, 480, 480, kRate), 0);
  EXPECT_EQ(SkipAheadFrames(900000, 100, 480, kRate), 0);
}

TEST(AudioTimeline, ShortBlockFadesOutAndTheNextFadesIn) {
  Harness h;
  const std::uint32_t id = h.timeline.addSource(kAudioRoutePlayback);
  h.push(id, 0, kBlock, 0.8f, 1000);
  h.pull(0);
  // The first pass fades in linearly: frame i is 0.8 * i / 480, so frame 240 is 0.4.
  for (int i : {0, 1, 240, 479}) EXPECT_FLOAT_EQ(h.play[2 * i], 0.8f * i / kBlock) << i;
  h.push(id, 10000, 240, 0.8f, 11000);
  h.pull(10000);
  // The 240-frame block fades out over its own length, checked on the right channel; the rest of
  // the pass is silent and counts one underfed block.
  for (int i : {0, 1, 120, 239}) EXPECT_FLOAT_EQ(h.play[2 * i + 1], 0.8f * (1.0f - i / 240.0f)) << i;
  for (int i : {240, 479}) EXPECT_EQ(h.play[2 * i], 0.0f);
  EXPECT_EQ(h.timeline.underfedBlocks(id), 1);
  // Pts 15000 is where the short block ended (10000 + 5 ms), and this block fades in again from
  // zero.
  h.push(id, 15000, kBlock, 0.8f, 16000);
  h.pull(20000);
  for (int i : {0, 1, 240, 479}) EXPECT_FLOAT_EQ(h.play[2 * i], 0.8f * i / kBlock) << i;
  // An ended source is not underfed.
  h.timeline.markSourceEnded(id);
  h.pull(30000);
  // The pass after the end mark leaves the underfed count at 1.
  EXPECT_EQ(h.timeline.underfedBlocks(id), 1);
}

TEST(AudioTimeline, AProducerGapOfMoreThanTwoSecondsDiscardsTheBuffer) {
  struct Case {
    std::int64_t gapUs;
    std::int64_t reanchors;
    std::int64_t buffered;
  } cases[] = {{2010000, 0, 2 * kBlock}, {2010001, 1, kBlock}, {-5000000, 0, 2 * kBlock}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gapUs);
    Harness h;
    const std::uint32_t id = h.timeline.addSource(kAudioRoutePlayback);
    h.push(id, 0, kBlock, 0.5f, 10000000);
    h.push(id, 10000, kBlock, 0.5f, 10000000 + c.gapUs);
    EXPECT_EQ(h.timeline.clockGapReanchorCount(), c.reanchors);
    h.pull(0);  // the reader applies the discard
    // One pass consumes 480 frames, so 960 buffered leave 480 and 480 leave none.
    EXPECT_EQ(h.bufferedFrames(id), c.buffered - kBlock);
  }
}

TEST(AudioTimeline, FlushHidesTheBufferAndAnchorSetsThePlayhead) {
  LogCapture log("audio");
  Harness h;
  h.timeline.setOutputLatencyUs(30000);
  const std::uint32_t id = h.timeline.addSource(kAudioRoutePlayback);
  // 4800 frames is 100 ms starting at pts 500000.
  h.push(id, 500000, 4800, 0.5f, 1000);
  EXPECT_EQ(h.timeline.sourceBufferedUs(id), 100000);
  h.pull(0);
  // The expected playhead is the pts minus one frame's duration, 1000000 / 48000 = 20 us in
  // integer math; the audible playhead also subtracts the 30 ms output latency.
  EXPECT_EQ(h.timeline.sourcePlayhead(id), 500000 - 1000000 / kRate);
  EXPECT_EQ(h.timeline.sourceAudiblePlayhead(id), 500000 - 1000000 / kRate - 30000);
  const SourceEpochSnapshot epoch = h.timeline.sourceEpochSnapshot(id);
  EXPECT_TRUE(epoch.latched);
  EXPECT_EQ(epoch.playheadUs, 500000 - 1000000 / kRate);
  // 100 ms pushed minus the 10 ms pass leaves 90 ms.
  EXPECT_EQ(epoch.bufferedUs, 90000);
  EXPECT_EQ(epoch.outputLatencyUs, 30000);

  // Anchoring requests a flush and moves the playhead to 2000000 at once, before any pass.
  h.timeline.anchorSourceFull(id, TimeUs<MediaClockTag>(2000000));
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[AudioTimeline] Flush requested for source 1"), 1);
  EXPECT_EQ(h.timeline.sourceBufferedUs(id), 0);  // the ring still holds 90 ms
  EXPECT_EQ(h.timeline.sourcePlayhead(id), 2000000);
  h.pull(10000);  // a pending flush keeps the mixer away
  EXPECT_EQ(h.play[0], 0.0f);
  h.push(id, 2000000, kBlock, 0.3f, 20000);
  // The new push reveals the whole ring, 90 ms old plus 10 ms new, until a pass applies the
  // discard.
  EXPECT_EQ(h.timeline.sourceBufferedUs(id), 100000);  // until the mixer applies the discard
  h.pull(20000);
  EXPECT_EQ(h.timeline.sourceBufferedUs(id), 0);
  EXPECT_EQ(h.timeline.sourcePlayhead(id), 2000000 - 1000000 / kRate);
  // The epoch snapshot keeps the playhead latched at the first pass rather than following the
  // anchor.
  EXPECT_EQ(h.timeline.sourceEpochSnapshot(id).playheadUs, 500000 - 1000000 / kRate);
  h.timeline.setOutputLatencyUs(-5);
  // A negative output latency is not applied, so the audible playhead equals the playhead.
  EXPECT_EQ(h.timeline.sourceAudiblePlayhead(id), h.timeline.sourcePlayhead(id));
}

TEST(AudioTimeline, RecordOnlySourceIsDrainedWithoutARecordBus) {
  Harness h;
  const std::uint32_t id = h.timeline.addSource(kAudioRouteRecord);
  h.push(id, 0, 10 * kBlock, 0.5f, 1000);
  // Ten passes with no record buffer drain all ten blocks while playback stays silent.
  for (int i = 0; i < 10; ++i) {
    h.pull(i * 10000LL, false);
    EXPECT_EQ(h.play[100], 0.0f);
  }
  EXPECT_EQ(h.timeline.sourceBufferedUs(id), 0);
  EXPECT_EQ(h.timeline.deepestBacklogFrames() >= 0, true);
}

TEST(AudioTimeline, ProbeCountsDropsFillsAndTheStartupGap) {
  LogCapture log("audio");
  Harness h(true);
  const std::uint32_t id = h.timeline.addSource(kAudioRoutePlayback);
  // Two passes run before any audio is pushed; they make up the 20 ms startup gap reported later.
  h.pull(0);
  h.pull(10000);  // two silent passes before the source primes: 20 ms
  for (int i = 0; i < 100; ++i) h.push(id, i * 10000LL, kBlock, 0.5f, 1000 + i * 10000LL);
  // 100 blocks fill the 48000-frame ring, so this 101st block is dropped whole.
  h.push(id, 1000000, kBlock, 0.5f, 1000000);  // the ring is full: 480 frames dropped
  LiveDriftSnapshot d = h.timeline.liveDriftSnapshot();
  EXPECT_TRUE(d.valid);
  EXPECT_DOUBLE_EQ(d.driftMs, 10.0);
  EXPECT_EQ(d.droppedFrames, kBlock);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[avsync-probe] playback drift = 10.000 ms"), 1);

  h.pull(20000);
  h.push(id, 1010000, kBlock, 0.5f, 1010000);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[avsync-probe] startup audio gap = 20.0 ms"), 1);
  EXPECT_EQ(h.timeline.liveDriftSnapshot().startupGapUs, 20000);
  const SourceFlowSnapshot f = h.timeline.sourceFlowSnapshot(id);
  // The single audible pass requested and read 480 frames with none missing.
  EXPECT_EQ(f.framesRequested, kBlock);
  EXPECT_EQ(f.framesRead, kBlock);
  EXPECT_EQ(f.framesMissing, 0);
  EXPECT_EQ(f.frontPtsUs, 0);
  EXPECT_EQ(f.expectedPtsUs, 0);
  EXPECT_GT(h.timeline.deepestBacklogFrames(), 0);
  EXPECT_EQ(h.timeline.ringCapacityFrames(), 48000);

  // A short block is filled by the mixer and counted at the next push.
  Harness s(true);
  const std::uint32_t q = s.timeline.addSource(kAudioRoutePlayback);
  // One frame over a block, so the second pass finds only 1 frame and the mixer fills the other
  // 479.
  s.push(q, 0, kBlock + 1, 0.5f, 1000);
  s.pull(0);
  s.pull(10000);
  s.push(q, 10020, kBlock, 0.5f, 11000);
  // The filled 479 frames show as -479 * 1000 / 48000, about -9.979 ms of drift, counted at the
  // next push.
  EXPECT_NEAR(s.timeline.liveDriftSnapshot().driftMs, -479.0 * 1000 / kRate, 1e-9);
}

TEST(AudioTimeline, ProbeOffStillReportsResyncsButNoDrift) {
  LogCapture log("audio");
  Harness h(false);
  const std::uint32_t id = h.timeline.addSource(kAudioRoutePlayback);
  for (int i = 0; i < 101; ++i) h.push(id, i * 10000LL, kBlock, 0.5f, 1000 + i * 10000LL);
  h.pull(0);
  // 400 ms of mix clock is past the 220 ms lag limit, so the source resyncs even with the probe
  // off.
  h.pull(400000);
  h.push(id, 1010000, kBlock, 0.5f, 1020000);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[avsync] [DROP] stage=source-resync"), 1);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[avsync-probe]"), 0);
  EXPECT_FALSE(h.timeline.liveDriftSnapshot().valid);
  // With the probe off, no drift is reported and the flow counters stay at zero.
  EXPECT_EQ(h.timeline.sourceFlowSnapshot(id).framesWritten, 0);
}
