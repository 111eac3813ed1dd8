// Built with ThreadSanitizer: one writer and one reader moving a counting signal through a
// small ring in pieces of varying size.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/audio/PcmRing.h"

using pexon::platform::audio::PcmRing;

TEST(PcmRingThreads, WriterAndReaderKeepEveryFrameInOrder) {
  constexpr std::uint32_t kFrames = 200000;
  PcmRing ring;
  // Capacity 97 with pieces of 1..61 frames written and 1..47 read makes the positions straddle
  // the end at ever-changing offsets.
  ASSERT_EQ(ring.init(2, 97), 0);

  std::thread writer([&] {
    std::uint32_t next = 0;
    std::uint32_t piece = 1;
    while (next < kFrames) {
      float* region = nullptr;
      const std::uint32_t want = std::min(piece, kFrames - next);
      // May return fewer frames than wanted (only the contiguous room) or 0 when full; commitWrite
      // publishes the frames to the reader.
      const std::uint32_t n = ring.acquireWrite(want, &region);
      for (std::uint32_t i = 0; i < n; ++i) {
        region[2 * i] = static_cast<float>(next + i);
        region[2 * i + 1] = -static_cast<float>(next + i);
      }
      ring.commitWrite(n);
      next += n;
      // Cycles piece through 1..61.
      piece = piece % 61 + 1;
      if (n == 0) std::this_thread::yield();
    }
  });

  std::uint32_t expected = 0;
  bool inOrder = true;
  std::uint32_t piece = 3;
  while (expected < kFrames) {
    const float* region = nullptr;
    const std::uint32_t n = ring.acquireRead(piece, &region);
    for (std::uint32_t i = 0; i < n; ++i) {
      // The right channel is negated, so swapped channels fail the check; all counts up to 200000
      // are exact in float.
      inOrder = inOrder && region[2 * i] == static_cast<float>(expected + i) &&
                region[2 * i + 1] == -static_cast<float>(expected + i);
    }
    ring.commitRead(n);
    expected += n;
    piece = piece % 47 + 1;
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_TRUE(inOrder);
  // The reader consumed every frame, leaving the ring empty.
  EXPECT_EQ(ring.readableFrames(), 0u);
}
