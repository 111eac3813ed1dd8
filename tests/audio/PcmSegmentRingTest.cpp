/*
 * Checks a ring of stereo float PCM whose runs are kept as segments tagged with a media time in
 * microseconds and a generation. Writes take at most one second and convert other channel counts
 * to stereo. A discard is marked by the writer and applied later by the reader, and contiguous
 * runs join one segment. When the segment table is full, new runs coalesce into the newest segment
 * with a periodic warning.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/PcmSegmentRing.h"
#include "support/LogCapture.h"

using pexon::test::CountLinesContaining;
using pexon::test::LogCapture;
using pexon::audio::PcmSegmentRing;

namespace {

// Every write uses this rate, so 48000 frames is the one-second limit.
constexpr int kRate = 48000;

// Builds an interleaved stereo buffer of the given number of frames, all set to one value.
std::vector<float> Stereo(int frames, float value = 0.5f) {
  return std::vector<float>(static_cast<std::size_t>(frames) * 2, value);
}

}  // namespace

TEST(PcmSegmentRing, TakesAtMostOneSecondOfLiveFrames) {
  PcmSegmentRing ring;
  ASSERT_TRUE(ring.resetForNewSource());
  const auto block = Stereo(60000);
  // write takes media time, samples, frames, channels, generation and rate, and returns the frames
  // accepted: 48000 of the 60000 offered.
  EXPECT_EQ(ring.write(0, block.data(), 60000, 2, 0, kRate), 48000);
  EXPECT_EQ(ring.readableFrames(), 48000u);
  // A full ring accepts nothing, whatever the media time.
  EXPECT_EQ(ring.write(2000000, block.data(), 10, 2, 0, kRate), 0);
}

TEST(PcmSegmentRing, DiscardLeavesRoomForANewSecondBeforeTheReaderApplyIt) {
  PcmSegmentRing ring;
  ASSERT_TRUE(ring.resetForNewSource());
  const auto old = Stereo(48000, 0.1f);
  const auto fresh = Stereo(48000, 0.7f);
  ASSERT_EQ(ring.write(0, old.data(), 48000, 2, 0, kRate), 48000);
  // Discarding only marks the written data, so a fresh second still fits and 96000 frames stay
  // readable until the reader applies the discard.
  ring.discardWritten();
  EXPECT_EQ(ring.write(5000000, fresh.data(), 48000, 2, 0, kRate), 48000);
  EXPECT_EQ(ring.readableFrames(), 96000u);

  // The pending discard applies once; a second call finds nothing to apply and returns false.
  EXPECT_TRUE(ring.applyPendingDiscard());
  EXPECT_FALSE(ring.applyPendingDiscard());
  EXPECT_EQ(ring.readableFrames(), 48000u);
  EXPECT_EQ(ring.frontMediaUs(kRate), 5000000);
  float frame[2];
  ASSERT_EQ(ring.read(frame, 1), 1);
  EXPECT_FLOAT_EQ(frame[0], 0.7f);
}

// The first 480-frame block at 48000 Hz ends at 10000 µs. A second block within 1 µs of that joins
// the segment, so the front time stays 10000; at 2 µs off it starts its own segment at its own
// time.
TEST(PcmSegmentRing, RunsWithinOneMicrosecondJoinTheirSegment) {
  struct Case {
    std::int64_t offsetUs;  // from the end of the first block
    std::int64_t frontAfterFirstBlock;
    std::uint32_t secondGeneration;
  } cases[] = {
      {0, 10000, 0}, {1, 10000, 0}, {-1, 10000, 0}, {2, 10002, 0}, {-2, 9998, 0},
      {0, 10000, 1},  // another generation always starts a segment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offsetUs);
    PcmSegmentRing ring;
    ASSERT_TRUE(ring.resetForNewSource());
    const auto block = Stereo(480);
    ring.write(0, block.data(), 480, 2, 0, kRate);
    ring.write(10000 + c.offsetUs, block.data(), 480, 2, c.secondGeneration, kRate);
    EXPECT_EQ(ring.generationOfFrame(479), 0u);
    std::vector<float> out(960);
    ASSERT_EQ(ring.read(out.data(), 480), 480);
    EXPECT_EQ(ring.frontMediaUs(kRate), c.frontAfterFirstBlock);
    EXPECT_EQ(ring.generationOfFrame(480), c.secondGeneration);
  }
}

TEST(PcmSegmentRing, ConvertsOtherChannelCountsToStereo) {
  PcmSegmentRing ring;
  ASSERT_TRUE(ring.resetForNewSource());
  const float mono[] = {0.1f, 0.2f, 0.3f};
  // Mono samples are copied to both channels. The six-channel block keeps the first two channels
  // of each frame: samples 0, 1 and 6, 7.
  ASSERT_EQ(ring.write(0, mono, 3, 1, 0, kRate), 3);
  std::vector<float> six(2 * 6);
  for (int i = 0; i < 12; ++i) six[i] = static_cast<float>(i);
  ASSERT_EQ(ring.write(62, six.data(), 2, 6, 0, kRate), 2);
  float out[10];
  ASSERT_EQ(ring.read(out, 5), 5);
  const float expected[] = {0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.0f, 1.0f, 6.0f, 7.0f};
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;

  // Long mono blocks go in chunks of 4096 frames, each with its own media time.
  std::vector<float> longMono(5000, 0.25f);
  ASSERT_TRUE(ring.resetForNewSource());
  ASSERT_EQ(ring.write(1000000, longMono.data(), 5000, 1, 3, kRate), 5000);
  ring.skip(4096);
  // After skipping the first 4096-frame chunk, the front is 1000000 + 4096 × 1000000 / 48000 µs,
  // and the chunk keeps generation 3.
  EXPECT_EQ(ring.frontMediaUs(kRate), 1000000 + 4096LL * 1000000 / kRate);
  EXPECT_EQ(ring.generationOfFrame(4096), 3u);
}

TEST(PcmSegmentRing, FullSegmentTableCoalescesAndWarnsEverySixtyFourthTime) {
  LogCapture log("audio");
  PcmSegmentRing ring;
  ASSERT_TRUE(ring.resetForNewSource());
  const auto frame = Stereo(1);
  // 1024 discontinuous one-frame runs fill the table.
  for (int i = 0; i < PcmSegmentRing::kSegmentCapacity; ++i) {
    // One-frame writes a second apart cannot join, so each takes a new segment until all 1024 are
    // in use.
    ASSERT_EQ(ring.write(static_cast<std::int64_t>(i) * 1000000, frame.data(), 1, 2, 0, kRate), 1);
  }
  EXPECT_EQ(CountLinesContaining(log.Lines(), "[SYNC:SEGRING]"), 0);
  // The coalesced-run counter is static across rings, so counts are measured relative to its value
  // here.
  const std::uint64_t before = PcmSegmentRing::CoalescedRunCount();
  for (int i = 0; i < 70; ++i) {
    ASSERT_EQ(ring.write(5000000000LL + i * 1000000LL, frame.data(), 1, 2, 0, kRate), 1);
  }
  EXPECT_EQ(PcmSegmentRing::CoalescedRunCount(), before + 70);
  int expectedWarnings = 0;
  // A warning is logged each time the running total leaves remainder 1 when divided by 64: at
  // totals 1, 65 and so on.
  for (std::uint64_t n = before + 1; n <= before + 70; ++n) expectedWarnings += n % 64 == 1 ? 1 : 0;
  const auto lines = log.Lines();
  EXPECT_EQ(CountLinesContaining(lines, "[SYNC:SEGRING] segment ring full (1024 live), coalescing discontinuous "
                         "run to avoid lapping the playhead (total="),
            expectedWarnings);
  if (before == 0) {
    EXPECT_EQ(CountLinesContaining(lines, "(total=1)"), 1);
    EXPECT_EQ(CountLinesContaining(lines, "(total=65)"), 1);
  }
  // The coalesced frames play on at the newest segment's times.
  ring.skip(1023);
  // The 1024th segment starts at 1023 s. The next frame was coalesced into it, so its time is one
  // frame later: 1000000/48000 = 20 µs.
  EXPECT_EQ(ring.frontMediaUs(kRate), 1023LL * 1000000);
  ring.skip(1);
  EXPECT_EQ(ring.frontMediaUs(kRate), 1023LL * 1000000 + 1000000 / kRate);
}

TEST(PcmSegmentRing, FrontTimeIsUnknownAtTheEndOfTheData) {
  PcmSegmentRing ring;
  ASSERT_TRUE(ring.resetForNewSource());
  // An empty ring, or a zero rate, gives INT64_MIN as the front time.
  EXPECT_EQ(ring.frontMediaUs(kRate), INT64_MIN);
  const auto block = Stereo(480);
  ring.write(700000, block.data(), 480, 2, 0, kRate);
  EXPECT_EQ(ring.frontMediaUs(0), INT64_MIN);
  EXPECT_EQ(ring.frontMediaUs(kRate), 700000);
  ring.skip(240);
  EXPECT_EQ(ring.frontMediaUs(kRate), 705000);
  std::vector<float> out(960);
  // A read asks for 480 frames but returns only the 240 left. Afterwards the front time is unknown
  // and a frame index past the data reports generation all-ones.
  EXPECT_EQ(ring.read(out.data(), 480), 240);
  EXPECT_EQ(ring.frontMediaUs(kRate), INT64_MIN);
  EXPECT_EQ(ring.generationOfFrame(480), static_cast<std::uint32_t>(-1));
}
