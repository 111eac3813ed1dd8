/*
 * Tests the bounded video frame queue, the red/blue byte swap and the video frame gate on their
 * own, without encoding. The queue tests drive Push, WaitPop, Recycle, Close and Reset on one
 * queue and read its depth, peak depth and buffer pool size; they check which frame is dropped
 * when full, what happens after Close, and that pooled buffers are reused. The swap is compared
 * with a per-byte reference for every row width from 1 to 17 pixels, both into another buffer and
 * in place. The gate tests set the gate's fields under its mutex and check how long CloseAfterTail
 * waits and what it reports.
 */
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "recording/FFmpegRecorder.h"
#include "recording/VideoFrameQueue.h"

using pexon::recording::VideoFrameQueue;

namespace {

// Every byte of the 4x4 four-channel picture holds the value, so any pixel read back tells which
// frame it came from.
cv::Mat Tagged(int value) { return cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(value)); }

TEST(VideoFrameQueueTest, FullQueueDropsTheOldest) {
  VideoFrameQueue queue(90);
  // Push returns 0 for a frame taken in without a drop.
  for (int i = 0; i < 90; ++i) ASSERT_EQ(queue.Push(Tagged(i), pexon::PixelOrder::Bgra, i), 0) << i;
  // The 91st push into a queue of 90 returns 1: it is taken, the oldest frame is dropped, and the
  // depth stays 90.
  EXPECT_EQ(queue.Push(Tagged(90), pexon::PixelOrder::Rgba, 90), 1);
  EXPECT_EQ(queue.Depth(), 90u);
  EXPECT_EQ(queue.PeakDepth(), 90u);
  // The dropped frame's buffer is kept in the pool for reuse.
  EXPECT_EQ(queue.PoolSize(), 1u);  // the dropped frame's buffer

  VideoFrameQueue::Frame frame;
  ASSERT_TRUE(queue.WaitPop(&frame));
  EXPECT_EQ(frame.ptsUs, 1);  // frame 0 is gone
  EXPECT_EQ(frame.picture.at<cv::Vec4b>(0, 0)[0], 1);
  // The head is now frame 1, pushed as Bgra; the Rgba frame went in at the back.
  EXPECT_EQ(frame.order, pexon::PixelOrder::Bgra);
}

TEST(VideoFrameQueueTest, CloseHandsOutWhatWaitsThenResetReopens) {
  VideoFrameQueue queue(90);
  queue.Push(Tagged(1), pexon::PixelOrder::Bgra, 10);
  queue.Push(Tagged(2), pexon::PixelOrder::Rgba, 20);
  queue.Close();
  // After Close a push returns 2 and the frame is not queued.
  EXPECT_EQ(queue.Push(Tagged(3), pexon::PixelOrder::Bgra, 30), 2);

  VideoFrameQueue::Frame frame;
  ASSERT_TRUE(queue.WaitPop(&frame));
  EXPECT_EQ(frame.ptsUs, 10);
  // Recycle hands the picture's buffer back to the pool that Reset later empties.
  queue.Recycle(std::move(frame.picture));
  ASSERT_TRUE(queue.WaitPop(&frame));
  EXPECT_EQ(frame.ptsUs, 20);
  EXPECT_EQ(frame.order, pexon::PixelOrder::Rgba);
  // Once closed and empty, WaitPop returns false instead of blocking.
  EXPECT_FALSE(queue.WaitPop(&frame));
  EXPECT_GT(queue.PoolSize(), 0u);

  // Reset empties the queue, the peak and the pool, and opens the queue to pushes again.
  queue.Reset();
  EXPECT_EQ(queue.Depth(), 0u);
  EXPECT_EQ(queue.PeakDepth(), 0u);
  EXPECT_EQ(queue.PoolSize(), 0u);
  EXPECT_EQ(queue.Push(Tagged(4), pexon::PixelOrder::Bgra, 40), 0);
  ASSERT_TRUE(queue.WaitPop(&frame));
  EXPECT_EQ(frame.ptsUs, 40);
}

TEST(VideoFrameQueueTest, WaitPopWakesForAFrameFromAnotherThread) {
  VideoFrameQueue queue(4);
  VideoFrameQueue::Frame frame;
  // The push may come before or after WaitPop starts waiting; either way WaitPop must return the
  // frame.
  std::thread producer([&] { queue.Push(Tagged(7), pexon::PixelOrder::Bgra, 70); });
  ASSERT_TRUE(queue.WaitPop(&frame));
  producer.join();
  EXPECT_EQ(frame.ptsUs, 70);
}

TEST(VideoFrameQueueTest, RecycledBuffersAreReused) {
  VideoFrameQueue queue(2);
  const cv::Mat picture = Tagged(5);
  queue.Push(picture, pexon::PixelOrder::Bgra, 0);
  VideoFrameQueue::Frame frame;
  ASSERT_TRUE(queue.WaitPop(&frame));
  // The buffer's address is kept so the test can see that the next push copies into the recycled
  // buffer instead of allocating a new one.
  const std::uint8_t* buffer = frame.picture.data;
  queue.Recycle(std::move(frame.picture));
  queue.Push(picture, pexon::PixelOrder::Bgra, 1);
  ASSERT_TRUE(queue.WaitPop(&frame));
  EXPECT_EQ(frame.picture.data, buffer);
  // The pool never keeps more than the capacity, nor empty pictures.
  queue.Recycle(cv::Mat());
  for (int i = 0; i < 5; ++i) queue.Recycle(Tagged(i));
  EXPECT_EQ(queue.PoolSize(), 2u);
}

TEST(SwapRedBlueTest, MatchesAScalarReferenceForWidthsOneToSeventeen) {
  // A fixed seed makes the random bytes the same on every run.
  std::mt19937 rng(7);
  for (int width = 1; width <= 17; ++width) {
    SCOPED_TRACE(width);
    std::vector<std::uint8_t> src(static_cast<std::size_t>(width) * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> expected(src.size());
    // The reference swaps bytes 0 and 2 of each pixel and leaves bytes 1 and 3 where they are.
    for (int i = 0; i < width; ++i) {
      expected[i * 4 + 0] = src[i * 4 + 2];
      expected[i * 4 + 1] = src[i * 4 + 1];
      expected[i * 4 + 2] = src[i * 4 + 0];
      expected[i * 4 + 3] = src[i * 4 + 3];
    }
    // One extra pixel filled with 0xAB shows any write past width * 4 bytes.
    std::vector<std::uint8_t> dst(src.size() + 4, 0xAB);  // a guard pixel past the row
    pexon::recording::SwapRedBlue(src.data(), dst.data(), width);
    EXPECT_EQ(std::vector<std::uint8_t>(dst.begin(), dst.begin() + static_cast<long>(src.size())), expected);
    EXPECT_EQ(dst[src.size()], 0xAB);
    // In place.
    pexon::recording::SwapRedBlue(src.data(), src.data(), width);
    EXPECT_EQ(src, expected);
  }
}

}  // namespace

TEST(VideoFrameGate, CloseAfterTailWaitsBoundedForTheInFlightFrames) {
  using pexon::recording::VideoFrameGate;
  // inFlight is the number of frames under way, completeAfterMs is when another thread clears
  // them, and abandoned is what CloseAfterTail must report.
  struct Case {
    int inFlight;
    int completeAfterMs;  // -1: never
    int abandoned;
  };
  // Nothing in flight returns 0 at once; two frames that never finish give 2 after the wait; one
  // that finishes after 20 ms gives 0.
  for (const Case c : {Case{0, -1, 0}, Case{2, -1, 2}, Case{1, 20, 0}}) {
    VideoFrameGate gate;
    {
      std::lock_guard<std::mutex> lock(gate.mutex);
      gate.inFlight = c.inFlight;
      gate.accepting = true;
    }
    std::thread completer;
    if (c.completeAfterMs >= 0) {
      // The completer clears the count under the gate's mutex and notifies its condition variable,
      // which CloseAfterTail waits on.
      completer = std::thread([&gate, c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.completeAfterMs));
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.inFlight = 0;
        gate.cv.notify_all();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    // A 250 ms bound when abandonment is expected; 20 s otherwise, so the 20 ms completion arrives
    // well before the bound.
    EXPECT_EQ(gate.CloseAfterTail(std::chrono::milliseconds(c.abandoned > 0 ? 250 : 20000)), c.abandoned);
    // Abandoning happens only after the full bound has passed.
    if (c.abandoned > 0) EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    if (completer.joinable()) completer.join();
    std::lock_guard<std::mutex> lock(gate.mutex);
    // In every case the count ends at 0 and the gate stops accepting, abandoned frames included.
    EXPECT_EQ(gate.inFlight, 0);
    EXPECT_FALSE(gate.accepting);
  }
}

TEST(VideoFrameGate, AbandonStartReturnsToIdle) {
  pexon::recording::VideoFrameGate gate;
  // A gate left in kRecording and accepting; AbandonStart must return it to kIdle and stop
  // accepting.
  gate.state = pexon::recording::VideoFrameGate::kRecording;
  gate.accepting = true;
  gate.AbandonStart();
  EXPECT_EQ(gate.state.load(), pexon::recording::VideoFrameGate::kIdle);
  EXPECT_FALSE(gate.accepting);
}
