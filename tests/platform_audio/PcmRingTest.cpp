/*
 * Tests PcmRing, a ring of interleaved frames, and LinearFader. The table test first moves the
 * read and write positions with single-frame write/read pairs. It then checks that acquireWrite
 * reports only the contiguous room while write wraps and takes everything that fits, and that the
 * data reads back intact. Other tests cover rejected geometry, skip and reset, and the fader's
 * per-frame gains across split calls.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/audio/LinearFader.h"
#include "platform/audio/PcmRing.h"

using pexon::platform::audio::LinearFader;
using pexon::platform::audio::PcmRing;

namespace {

// Consecutive values from start; for example, Ramp(2, 2, 1) gives 1, 2, 3, 4.
std::vector<float> Ramp(std::uint32_t frames, std::uint32_t channels, float start) {
  std::vector<float> v(static_cast<std::size_t>(frames) * channels);
  std::iota(v.begin(), v.end(), start);
  return v;
}

struct WrapCase {
  const char* name;
  std::uint32_t capacity;
  std::uint32_t advance;        // frames written and read first, to move the positions
  std::uint32_t write;          // frames offered
  std::uint32_t firstPiece;     // contiguous room at the write position
  std::uint32_t written;        // frames taken in all
};

}  // namespace

// Worked case "across the end": capacity 8, with both positions at 6 after advancing.
// acquireWrite(5) offers only frames 6 and 7, but write stores all 5, wrapping to 0..2. "more than
// fits" offers 11 and write takes 8. Since acquireWrite is not committed, the counts below show it
// changes nothing.
TEST(PcmRing, WrapAroundTable) {
  const WrapCase cases[] = {
      {"empty ring", 8, 0, 5, 5, 5},
      {"exactly to the end", 8, 3, 5, 5, 5},
      {"across the end", 8, 6, 5, 2, 5},
      {"more than fits", 8, 6, 11, 2, 8},
      {"full from the end", 8, 7, 8, 1, 8},
      {"capacity one", 1, 5, 3, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PcmRing ring;
    ASSERT_EQ(ring.init(2, c.capacity), 0);
    std::vector<float> sink(static_cast<std::size_t>(c.capacity) * 2);
    for (std::uint32_t i = 0; i < c.advance; ++i) {
      const float frame[2] = {0, 0};
      // Each pair leaves the ring empty but moves both positions one frame on.
      ASSERT_EQ(ring.write(frame, 1), 1u);
      ASSERT_EQ(ring.read(sink.data(), 1), 1u);
    }
    float* region = nullptr;
    EXPECT_EQ(ring.acquireWrite(c.write, &region), c.firstPiece);
    const auto data = Ramp(c.write, 2, 1.0f);
    EXPECT_EQ(ring.write(data.data(), c.write), c.written);
    EXPECT_EQ(ring.readableFrames(), c.written);
    EXPECT_EQ(ring.writableFrames(), c.capacity - c.written);
    std::vector<float> out(static_cast<std::size_t>(c.written) * 2);
    // Asking for 3 frames more than are stored returns only what is readable.
    EXPECT_EQ(ring.read(out.data(), c.written + 3), c.written);
    EXPECT_EQ(std::vector<float>(data.begin(), data.begin() + out.size()), out);
    EXPECT_EQ(ring.readableFrames(), 0u);
  }
}

TEST(PcmRing, SkipResetAndBadGeometry) {
  PcmRing ring;
  // Zero channels or zero capacity are rejected with a negative code.
  EXPECT_LT(ring.init(0, 8), 0);
  EXPECT_LT(ring.init(2, 0), 0);
  float* region = nullptr;
  EXPECT_EQ(ring.acquireWrite(4, &region), 0u);  // not initialised

  ASSERT_EQ(ring.init(2, 8), 0);
  const auto data = Ramp(6, 2, 0.0f);
  ring.write(data.data(), 6);
  // Of 6 frames, skip drops 4; the next read returns frame 4, whose first sample is data[8] with 2
  // channels.
  EXPECT_EQ(ring.skip(4), 4u);
  float out[2];
  ASSERT_EQ(ring.read(out, 1), 1u);
  EXPECT_EQ(out[0], data[8]);
  // Only one frame remains, so skip(10) drops just that one.
  EXPECT_EQ(ring.skip(10), 1u);
  ring.write(data.data(), 3);
  // Reset discards the 3 new frames, leaving the full capacity of 8 writable.
  ring.reset();
  EXPECT_EQ(ring.readableFrames(), 0u);
  EXPECT_EQ(ring.writableFrames(), 8u);
}

TEST(LinearFader, RampsToTheSample) {
  LinearFader fader;
  fader.init(2, 48000);
  // A new fader starts at unity gain.
  EXPECT_FLOAT_EQ(fader.currentGain(), 1.0f);

  // Fade in over 4 frames, applied in two calls: gains 0, 1/4, 2/4, 3/4, then 1.
  fader.setFade(0.0f, 1.0f, 4);
  std::vector<float> block(6 * 2, 1.0f);
  // The first two frames get gains 0 and 0.25; currentGain is the gain for the next frame, 0.5.
  fader.process(block.data(), 2);
  EXPECT_FLOAT_EQ(fader.currentGain(), 0.5f);
  fader.process(block.data() + 4, 4);
  const float expected[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f};
  for (int i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(block[2 * i], expected[i]) << "frame " << i;
    EXPECT_FLOAT_EQ(block[2 * i + 1], expected[i]) << "frame " << i;
  }
  EXPECT_FLOAT_EQ(fader.currentGain(), 1.0f);

  // Fade out from 0.8 over 2 frames: 0.8, 0.4; afterwards 0.
  fader.setFade(0.8f, 0.0f, 2);
  std::vector<float> out(3 * 2, 2.0f);
  // Input 2.0 gives 1.6 and 0.8 on the ramp; the third frame, past the ramp, holds the target 0.
  fader.process(out.data(), 3);
  EXPECT_FLOAT_EQ(out[0], 1.6f);
  EXPECT_FLOAT_EQ(out[2], 0.8f);
  EXPECT_FLOAT_EQ(out[4], 0.0f);
  EXPECT_FLOAT_EQ(fader.currentGain(), 0.0f);

  // No ramp: the target gain at once.
  fader.setFade(1.0f, 1.0f, 0);
  std::vector<float> flat(2, 0.3f);
  fader.process(flat.data(), 1);
  EXPECT_FLOAT_EQ(flat[0], 0.3f);
}
