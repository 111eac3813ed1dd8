// The frame cache: which frame shows at a host time, and how transport segments hold the picture.
#include <gtest/gtest.h>

#include "video/FrameCache.h"

using pexon::HostClockTag;
using pexon::MediaClockTag;
using pexon::TimeUs;
using pexon::video::FrameCache;
using pexon::video::HWFrameHandle;
using pexon::video::TimedVideoFrame;

namespace {

TimedVideoFrame Frame(int64_t hostMs, uint32_t generation = 0) {
  TimedVideoFrame f;
  f.hostPtsUs = TimeUs<HostClockTag>(hostMs * 1000);
  f.mediaPtsUs = TimeUs<MediaClockTag>(hostMs * 1000);
  f.durationUs = 40'000;
  f.generation = generation;
  // The shared_ptr gives the handle an owner, so the frame counts as having a picture.
  f.hw = HWFrameHandle{HWFrameHandle::kPixelBuffer, 16, 16, std::make_shared<int>(0)};
  return f;
}

// -1 stands for "no frame shown".
int64_t ShownMs(const FrameCache::FrameResult& r) { return r.hasFrame ? r.frame.hostPtsUs.count() / 1000 : -1; }
TimeUs<HostClockTag> AtMs(int64_t ms) { return TimeUs<HostClockTag>(ms * 1000); }

}  // namespace

TEST(FrameCache, ChoosesTheNewestDueFrameDropsOlderOnesAndHoldsIt) {
  FrameCache cache;
  for (int64_t ms : {100, 140, 180}) ASSERT_TRUE(cache.pushFrame(Frame(ms)));
  // At 150 ms the frames at 100 and 140 are both due; the newest due one, 140, is chosen.
  EXPECT_EQ(ShownMs(cache.advanceTo(AtMs(150))), 140);
  // The 100 ms frame was dropped: even the earliest choice is now 140.
  EXPECT_EQ(cache.newestMediaPts()->count(), 180'000);
  // An earlier time does not go back: the held 140 frame stays.
  EXPECT_EQ(ShownMs(cache.advanceTo(AtMs(90))), 140);
  EXPECT_EQ(ShownMs(cache.heldFrame()), 140);
  // At 500 ms every frame is due, so the newest, 180, is shown.
  EXPECT_EQ(ShownMs(cache.advanceTo(AtMs(500))), 180);
  EXPECT_TRUE(cache.hasFrames());
  EXPECT_TRUE(cache.showsCurrentGeneration());
}

TEST(FrameCache, WithoutAHeldFrameTheEarliestFrameIsShownBeforeItIsDue) {
  FrameCache cache;
  EXPECT_FALSE(cache.advanceTo(AtMs(10)).hasFrame);
  EXPECT_FALSE(cache.heldFrame().hasFrame);
  EXPECT_FALSE(cache.hasFrames());
  EXPECT_FALSE(cache.newestMediaPts().has_value());
  ASSERT_TRUE(cache.pushFrame(Frame(300)));
  ASSERT_TRUE(cache.pushFrame(Frame(200)));
  // Pushed out of order; at 10 ms nothing is due yet, and the earliest frame, 200, is shown.
  EXPECT_EQ(ShownMs(cache.advanceTo(AtMs(10))), 200);
}

TEST(FrameCache, ANonPreservingSegmentHoldsThePictureUntilCompleted) {
  FrameCache cache;
  ASSERT_TRUE(cache.pushFrame(Frame(100)));
  ASSERT_EQ(ShownMs(cache.advanceTo(AtMs(100))), 100);

  // A new non-preserving segment for generation 7 clears the primed generation.
  cache.beginTransportSegment(7, false);
  EXPECT_EQ(cache.primedGeneration(), FrameCache::kNoGeneration);
  EXPECT_FALSE(cache.pushFrame(Frame(500, 6)));  // an older generation
  ASSERT_TRUE(cache.pushFrame(Frame(400, 7)));
  // The first frame of generation 7 primes it.
  EXPECT_EQ(cache.primedGeneration(), 7u);
  EXPECT_FALSE(cache.showsCurrentGeneration());
  // The 400 frame is due, yet the old picture stays on screen until the segment completes.
  EXPECT_EQ(ShownMs(cache.advanceTo(AtMs(1000))), 100);  // held while awaiting

  cache.completeTransportSegment(6);  // not this segment: still awaiting
  EXPECT_EQ(ShownMs(cache.advanceTo(AtMs(1000))), 100);
  cache.completeTransportSegment(7);
  // Completing generation 7 releases its frame.
  EXPECT_EQ(ShownMs(cache.advanceTo(AtMs(1000))), 400);
  EXPECT_TRUE(cache.showsCurrentGeneration());
}

TEST(FrameCache, APreservingSegmentKeepsFramesAndNeverWaits) {
  FrameCache cache;
  cache.beginTransportSegment(7, false);
  ASSERT_TRUE(cache.pushFrame(Frame(100, 7)));
  cache.completeTransportSegment(7);
  cache.beginTransportSegment(8, true);
  EXPECT_TRUE(cache.pushFrame(Frame(140, 3)));  // any generation while preserving
  EXPECT_TRUE(cache.pushFrame(Frame(180, 8)));
  // At 120 ms the 140 frame is not yet due, so 100 stays.
  EXPECT_EQ(ShownMs(cache.advanceTo(AtMs(120))), 100);
  // The 180 frame is the newest due at 190 ms.
  EXPECT_EQ(ShownMs(cache.advanceTo(AtMs(190))), 180);
}

TEST(FrameCache, KeepsAtMostTwentyFourFramesAndClearsToNothing) {
  FrameCache cache;
  // Thirty frames at 100, 110, … 390 ms.
  for (int64_t i = 0; i < 30; ++i) ASSERT_TRUE(cache.pushFrame(Frame(100 + i * 10)));
  // The six oldest were overwritten.
  EXPECT_EQ(ShownMs(cache.advanceTo(AtMs(0))), 160);
  // Clearing drops the held frame and the primed generation as well as the stored frames.
  cache.clear();
  EXPECT_FALSE(cache.hasFrames());
  EXPECT_FALSE(cache.heldFrame().hasFrame);
  EXPECT_EQ(cache.primedGeneration(), FrameCache::kNoGeneration);
}

TEST(FrameCache, FramesWithoutAPictureAreNeverShown) {
  FrameCache cache;
  TimedVideoFrame empty = Frame(100);
  // Removes the picture handle.
  empty.hw.reset();
  ASSERT_TRUE(cache.pushFrame(empty));
  EXPECT_FALSE(cache.advanceTo(AtMs(200)).hasFrame);
  // A frame without a picture does not count toward the newest media time either.
  EXPECT_FALSE(cache.newestMediaPts().has_value());
}
