/*
 * Checks the camera frame mailbox, a single slot where each publish replaces the held picture and
 * each consumer takes only what is newer than the version it last saw. takeNewer hands out the
 * held picture and moves the caller's version forward. waitForNewer sleeps on the wait clock until
 * something newer is there, its deadline passes or the running flag drops, and it takes nothing.
 * The mailbox also counts arrivals, publishes, takes and losses by reason, both over its life and
 * since startCounting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "camera/CameraFrameMailbox.h"
#include "device/FakeWaitClock.h"

using namespace std::chrono_literals;
using pexon::camera::PictureCounts;
using pexon::camera::PictureLoss;

namespace {

// A 4x4 four-channel picture filled with value, plus a native buffer whose holders a test can
// count through a weak_ptr.
CameraFrame Picture(int value, std::int64_t timestamp = 0) {
  CameraFrame frame;
  frame.picture = cv::Mat(4, 4, CV_8UC4, cv::Scalar(value, value, value, 255));
  frame.nativeBuffer = std::make_shared<int>(value);
  frame.timestamp = timestamp;
  return frame;
}

// A placeholder still has pixels, but it has no native buffer.
CameraFrame Placeholder() {
  CameraFrame frame = Picture(9);
  frame.nativeBuffer.reset();
  frame.isPlaceholder = 1;
  return frame;
}

class Mailbox : public ::testing::Test {
 protected:
  FakeWaitClock clock;
  // Declared after clock, so the clock is constructed before the mailbox that is given it.
  CameraFrameMailbox mailbox{clock};
  std::atomic<bool> running{true};
};

}  // namespace

TEST_F(Mailbox, NewestWinsAndTheReplacedPictureIsCounted) {
  mailbox.publish(Picture(1, 100), 1);
  mailbox.publish(Picture(2, 200), 2);
  std::uint64_t seen = 0;
  CameraFrameMailbox::Delivery out;
  // Two publishes before any take: only the newest is delivered, and the first becomes a Replaced
  // loss, the only loss counted.
  ASSERT_TRUE(mailbox.takeNewer(seen, out));
  EXPECT_EQ(out.stamp, 2u);
  EXPECT_EQ(out.timestamp, 200);
  EXPECT_EQ(out.picture.at<cv::Vec4b>(0, 0)[0], 2);
  // seen now holds the mailbox's version, 2 after two publishes, so the next call finds nothing
  // newer.
  EXPECT_EQ(seen, 2u);
  EXPECT_FALSE(mailbox.takeNewer(seen, out)) << "nothing newer";

  const PictureCounts totals = mailbox.totals();
  EXPECT_EQ(totals.published, 2u);
  EXPECT_EQ(totals.taken, 1u);
  EXPECT_EQ(totals.waiting, 0u);
  EXPECT_EQ(totals.Loss(PictureLoss::Replaced), 1u);
  EXPECT_EQ(totals.Lost(), 1u);
}

TEST_F(Mailbox, DeliveriesSharePixelsAndHolders) {
  CameraFrame frame = Picture(3);
  frame.gpuTexture = std::make_shared<int>(0);
  frame.layout.width = 4;
  frame.layout.height = 4;
  const uchar* pixels = frame.picture.data;
  std::weak_ptr<void> buffer = frame.nativeBuffer;
  mailbox.publish(std::move(frame), 1);
  // A use count of 1 means the mailbox holds the moved frame's buffer and no other holder remains.
  EXPECT_EQ(buffer.use_count(), 1) << "publish moves the frame in";

  std::uint64_t seenA = 0, seenB = 0;
  CameraFrameMailbox::Delivery a, b;
  ASSERT_TRUE(mailbox.takeNewer(seenA, a));
  ASSERT_TRUE(mailbox.takeNewer(seenB, b)) << "each consumer has its own last-seen version";
  EXPECT_EQ(a.picture.data, pixels);
  EXPECT_EQ(b.picture.data, pixels);
  // Both deliveries share the held pixels and buffer: the mailbox plus a and b make three holders.
  EXPECT_EQ(buffer.use_count(), 3);
  EXPECT_EQ(a.gpuTexture, b.gpuTexture);
  EXPECT_EQ(mailbox.totals().taken, 1u) << "a version taken twice counts once";

  mailbox.clear();
  a.reset();
  b.reset();
  // The buffer is freed only after the mailbox has cleared and both deliveries have reset.
  EXPECT_TRUE(buffer.expired()) << "the last holder releases the buffer";
}

TEST_F(Mailbox, AFrameWithoutAPictureIsNeverDelivered) {
  mailbox.publish(CameraFrame{}, 1);
  std::uint64_t seen = 0;
  CameraFrameMailbox::Delivery out;
  out.stamp = 77;
  // A frame with no picture is never offered, so neither seen nor the caller's delivery is
  // touched, and stamp 77 survives.
  EXPECT_FALSE(mailbox.takeNewer(seen, out));
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(out.stamp, 77u);

  bool result = true;
  std::thread waiter([&] { result = mailbox.waitForNewer(0, 40ms, running); });
  // AwaitWaits makes sure the waiter is already waiting before the clock moves; otherwise the
  // advance could come before the wait begins.
  ASSERT_TRUE(clock.AwaitWaits(1));
  clock.Advance(40ms);
  waiter.join();
  EXPECT_FALSE(result) << "waits to its deadline";
  // The wait asks the clock for exactly its timeout.
  EXPECT_EQ(clock.Requested().front(), 40ms);
}

TEST_F(Mailbox, APublishWakesAWaiterWhichTakesNothing) {
  bool result = false;
  std::thread waiter([&] { result = mailbox.waitForNewer(0, 33333us, running); });
  ASSERT_TRUE(clock.AwaitWaits(1));
  // The publish wakes the waiter while the fake clock stands still, so only the publish can have
  // ended the wait.
  mailbox.publish(Picture(1), 1);
  waiter.join();  // the clock never moved
  EXPECT_TRUE(result);
  EXPECT_EQ(mailbox.totals().waiting, 1u) << "the wait took nothing";
  // The 33333 us timeout reaches the clock in whole milliseconds, as 33 ms.
  EXPECT_EQ(clock.Requested().front(), 33ms);
}

TEST_F(Mailbox, AWaitEndsWithTheRunningFlag) {
  mailbox.publish(Picture(1), 1);
  running = false;
  EXPECT_FALSE(mailbox.waitForNewer(0, 10ms, running)) << "false at once when not running";
  // With the flag already down, the call returns before starting any wait, even though a newer
  // picture is there.
  EXPECT_EQ(clock.WaitsBegun(), 0u);

  running = true;
  EXPECT_TRUE(mailbox.waitForNewer(0, 10ms, running)) << "a newer picture is already there";
  // Nothing is newer than version 1 and the timeout is zero, so the call returns false.
  EXPECT_FALSE(mailbox.waitForNewer(1, 0ms, running));
}

TEST_F(Mailbox, PlaceholdersAreDeliveredButNeverCounted) {
  mailbox.publish(Placeholder(), 1);
  EXPECT_TRUE(mailbox.placeholderHeld());
  mailbox.publish(Placeholder(), 2);  // replaces a placeholder: no loss
  // An untaken placeholder does not count as waiting, and replacing one is not a loss.
  EXPECT_EQ(mailbox.totals().waiting, 0u);
  std::uint64_t seen = 0;
  CameraFrameMailbox::Delivery out;
  ASSERT_TRUE(mailbox.takeNewer(seen, out));
  EXPECT_EQ(out.isPlaceholder, 1);
  mailbox.publish(Placeholder(), 3);
  mailbox.clear();  // over an untaken placeholder: no loss
  EXPECT_FALSE(mailbox.placeholderHeld());
  // Placeholders leave every counter at zero, including after clear.
  EXPECT_EQ(mailbox.totals(), PictureCounts{});

  mailbox.publish(Picture(1), 4);
  EXPECT_FALSE(mailbox.placeholderHeld());
  // A placeholder published over an untaken real picture still costs that picture.
  mailbox.publish(Placeholder(), 5);  // replaces an untaken real picture: a loss
  EXPECT_EQ(mailbox.totals().Loss(PictureLoss::Replaced), 1u);
}

TEST_F(Mailbox, ClearCountsOnlyAnUntakenPictureAndKeepsTheVersion) {
  mailbox.publish(Picture(1), 1);
  std::uint64_t seen = 0;
  CameraFrameMailbox::Delivery out;
  ASSERT_TRUE(mailbox.takeNewer(seen, out));
  mailbox.clear();
  // A picture already taken is not lost when cleared; an untaken one counts as Closed.
  EXPECT_EQ(mailbox.totals().Loss(PictureLoss::Closed), 0u);

  mailbox.publish(Picture(2), 2);
  mailbox.clear();
  EXPECT_EQ(mailbox.totals().Loss(PictureLoss::Closed), 1u);
  std::uint64_t fresh = 0;
  EXPECT_FALSE(mailbox.takeNewer(fresh, out)) << "nothing to take after clear";

  // seen is still 1 from the first take. This third publish makes the version 3 even though its
  // stamp is 1, so takeNewer still treats it as newer.
  mailbox.publish(Picture(3), 1);  // the version goes on even though the stamp starts over
  ASSERT_TRUE(mailbox.takeNewer(seen, out));
  EXPECT_EQ(seen, 3u);
  EXPECT_EQ(out.stamp, 1u);
}

TEST_F(Mailbox, CountsSinceStartReportOneCaptureRun) {
  mailbox.countArrival();
  mailbox.publish(Picture(1), 1);
  mailbox.countLoss(PictureLoss::OsLate);
  mailbox.countGap(3);
  // startCounting records the counters as they stand, and countsSinceStart reports the change
  // since then. The exception is waiting, which is the current level, so the picture held at the
  // start shows as 1.
  mailbox.startCounting();
  PictureCounts since = mailbox.countsSinceStart();
  PictureCounts expected;
  expected.waiting = 1;  // the picture held right now
  EXPECT_EQ(since, expected);

  mailbox.countArrival();
  mailbox.countArrival();
  mailbox.publish(Picture(2), 2);
  mailbox.countLoss(PictureLoss::WrongSize);
  std::uint64_t seen = 0;
  CameraFrameMailbox::Delivery out;
  ASSERT_TRUE(mailbox.takeNewer(seen, out));
  since = mailbox.countsSinceStart();
  EXPECT_EQ(since.arrived, 2u);
  EXPECT_EQ(since.published, 1u);
  EXPECT_EQ(since.taken, 1u);
  EXPECT_EQ(since.waiting, 0u);
  EXPECT_EQ(since.camera_gap, 0u);
  // Publishing picture 2 over the untaken picture 1 counts a Replaced loss within this run. The
  // gap of 3 and the OsLate loss came before the start, so they appear only in totals.
  EXPECT_EQ(since.Loss(PictureLoss::Replaced), 1u);
  EXPECT_EQ(since.Loss(PictureLoss::WrongSize), 1u);
  EXPECT_EQ(since.Loss(PictureLoss::OsLate), 0u);

  const PictureCounts totals = mailbox.totals();
  EXPECT_EQ(totals.arrived, 3u);
  EXPECT_EQ(totals.camera_gap, 3u);
  EXPECT_EQ(totals.Loss(PictureLoss::OsLate), 1u);
}

// A producer and a consumer on their own threads: every real picture published ends up taken,
// replaced, closed or still waiting.
TEST(MailboxThreads, EveryPublishedPictureIsAccountedFor) {
  CameraFrameMailbox mailbox;
  std::atomic<bool> running{true};
  constexpr int kFrames = 2000;
  std::thread producer([&] {
    for (int i = 1; i <= kFrames; ++i) {
      mailbox.countArrival();
      mailbox.publish(Picture(i % 200, i), static_cast<std::uint64_t>(i));
    }
  });
  std::uint64_t seen = 0;
  std::uint64_t lastStamp = 0;
  int deliveries = 0;
  CameraFrameMailbox::Delivery out;
  while (lastStamp < kFrames) {
    // A wake from waitForNewer takes nothing by itself, so takeNewer is still needed. When either
    // call returns false, the loop simply goes round again.
    if (mailbox.waitForNewer(seen, 1000ms, running) && mailbox.takeNewer(seen, out)) {
      EXPECT_GT(out.stamp, lastStamp) << "newer pictures only";
      EXPECT_EQ(out.timestamp, static_cast<std::int64_t>(out.stamp));
      lastStamp = out.stamp;
      ++deliveries;
    }
  }
  producer.join();
  // The last stamp was taken, so clear finds no untaken picture and adds no Closed loss; each
  // publish must then be either taken or replaced.
  mailbox.clear();
  const PictureCounts totals = mailbox.totals();
  EXPECT_EQ(totals.arrived, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(totals.published, static_cast<std::uint64_t>(kFrames));
  EXPECT_EQ(totals.taken, static_cast<std::uint64_t>(deliveries));
  EXPECT_EQ(totals.taken + totals.Loss(PictureLoss::Replaced) + totals.Loss(PictureLoss::Closed),
            totals.published);
}
