// The camera delivery record: windows, operations, setup changes and the "[SYNC:CAMERA]" line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "telemetry/CameraDelivery.h"
#include "telemetry/PerformanceObservation.h"

namespace {

using pexon::telemetry::CameraDeliveryCounts;
using pexon::telemetry::CameraDeliveryOutput;
using pexon::telemetry::CameraDeliveryPeriod;
using pexon::telemetry::CameraDeliveryRecord;
using pexon::telemetry::CameraDeliverySetup;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Baseline setup for every test; tests that need a setup change copy it and alter one field such
// as format, decode or canvas. CameraDeliverySetup must compare by value, because tests check
// Setup() with EXPECT_EQ.
const CameraDeliverySetup kSetup{"NV12 1280x720@30", "standin", "none", "cpu", "Pexon Soft GPU"};
// Passed unchanged to every Update and Finish call; no test varies it.
const CameraDeliveryOutput kOutput{30, 1920, 1080};

// Builds cumulative counts as they stand at one tick. The camera frame counter and the taken and
// arrived totals all equal `taken`, so no picture counts as lost, and loopFrames defaults to 0.
// The record turns successive counts into per-period differences, so tests pass growing totals:
// Taken(0) at t0, then Taken(300, 290) just past 10 s, yields a period of 300 camera frames and
// 290 loop frames.
CameraDeliveryCounts Taken(std::uint64_t taken, std::uint64_t loopFrames = 0) {
  CameraDeliveryCounts c;
  c.cameraFrames = taken;
  c.loopFrames = loopFrames;
  c.totals.taken = taken;
  c.totals.arrived = taken;
  return c;
}

class DeliveryTest : public ::testing::Test {
 protected:
  // Each call of the id generator increments `ids`, so operations are named op-1, op-2 and so on,
  // and `ids` equals the number of operations opened.
  CameraDeliveryRecord record{[this] { return "op-" + std::to_string(++ids); }};
  // A fixed start one hour into the steady clock's epoch; every test time is an offset from it.
  Clock::time_point t0 = Clock::time_point(1h);
  int ids = 0;
};


TEST_F(DeliveryTest, WindowsCloseStrictlyAfterTenSeconds) {
  auto step = record.Update(t0, true, Taken(0), kSetup, kOutput);
  ASSERT_EQ(step.observations.size(), 1u);
  EXPECT_EQ(step.observations[0], (nlohmann::json{{"measurement", "camera_delivery"}, {"operation_id", "op-1"}}));

  EXPECT_TRUE(record.Update(t0 + 10s, true, Taken(300), kSetup, kOutput).periods.empty());
  step = record.Update(t0 + 10s + 1ns, true, Taken(300, 290), kSetup, kOutput);
  ASSERT_EQ(step.periods.size(), 1u);
  EXPECT_EQ(step.periods[0].cameraFrames, 300u);
  EXPECT_NEAR(step.periods[0].CameraFps(), 30.0, 1e-6);
  EXPECT_NEAR(step.periods[0].LoopFps(), 29.0, 1e-6);
}

// Turning the camera off at 3 s ends op-1 with reason camera_off, the 90 frames counted so far and
// a 3000 ms duration. With no window closed, the worst window is 90 frames over 3 s, or 30 fps.
// The next wanted tick at 4 s opens op-2, whose start record passes the contract with the start
// flag true. Switching off again at 5 s ends it, so two ids were generated.
TEST_F(DeliveryTest, CameraOffSendsOneTerminalAndTheNextWantedTickOpensAnother) {
  record.Update(t0, true, Taken(0), kSetup, kOutput);
  record.Update(t0 + 2s, true, Taken(60), kSetup, kOutput);
  auto step = record.Update(t0 + 3s, false, Taken(90), kSetup, kOutput);
  ASSERT_EQ(step.observations.size(), 1u);
  const nlohmann::json& terminal = step.observations[0];
  EXPECT_EQ(terminal["operation_id"], "op-1");
  EXPECT_EQ(terminal["dimensions"]["reason"], "camera_off");
  EXPECT_EQ(terminal["metrics"]["camera_frames_count"], 90u);
  EXPECT_DOUBLE_EQ(terminal["duration_ms"].get<double>(), 3000.0);
  // No full window closed: the worst window is the period itself.
  EXPECT_EQ(terminal["metrics"]["windows_count"], 0u);
  EXPECT_DOUBLE_EQ(terminal["metrics"]["worst_window_camera_fps"].get<double>(), 30.0);
  // The terminal record is what the contract accepts.
  EXPECT_NO_THROW(pexon::telemetry::contract::ParseRoutineObservation(
      terminal, false, pexon::telemetry::contract::ObservationOrigin::Submitted));
  EXPECT_NO_THROW(pexon::telemetry::contract::ParseRoutineObservation(
      record.Update(t0 + 4s, true, Taken(90), kSetup, kOutput).observations.at(0), true,
      pexon::telemetry::contract::ObservationOrigin::Submitted));
  EXPECT_TRUE(record.Update(t0 + 5s, false, Taken(90), kSetup, kOutput).observations.size() == 1);
  EXPECT_EQ(ids, 2);
}

// A differing setup must be seen for a full second before the operation ends. The difference from
// 2 s to 2900 ms lasts only 900 ms, so returning to kSetup at 3 s cancels it. A difference seen
// from 5 s ends op-1 at the 6 s tick with reason setup_changed, counting the 120 frames and 4000
// ms up to the 4 s tick, and opens op-2 under the new setup.
TEST_F(DeliveryTest, ASetupMustDifferForAFullSecond) {
  record.Update(t0, true, Taken(0), kSetup, kOutput);
  CameraDeliverySetup other = kSetup;
  other.format = "YUY2 640x480@30";
  record.Update(t0 + 1s, true, Taken(30), kSetup, kOutput);
  // Different for 900 ms, then back: nothing ends.
  EXPECT_TRUE(record.Update(t0 + 2s, true, Taken(60), other, kOutput).observations.empty());
  EXPECT_TRUE(record.Update(t0 + 2900ms, true, Taken(87), other, kOutput).observations.empty());
  EXPECT_TRUE(record.Update(t0 + 3s, true, Taken(90), kSetup, kOutput).observations.empty());
  EXPECT_TRUE(record.Update(t0 + 4s, true, Taken(120), kSetup, kOutput).observations.empty());
  EXPECT_EQ(record.OperationId(), "op-1");

  // Different for a second: the operation ends where the change was first seen.
  record.Update(t0 + 5s, true, Taken(150), other, kOutput);
  auto step = record.Update(t0 + 6s, true, Taken(180), other, kOutput);
  ASSERT_EQ(step.observations.size(), 2u);
  EXPECT_EQ(step.observations[0]["dimensions"]["reason"], "setup_changed");
  // The format passes the telemetry category filter, which drops "@".
  EXPECT_EQ(step.observations[0]["dimensions"]["camera_format"], "NV12 1280x72030");
  EXPECT_EQ(step.observations[0]["metrics"]["camera_frames_count"], 120u);  // up to the tick before
  EXPECT_DOUBLE_EQ(step.observations[0]["duration_ms"].get<double>(), 4000.0);
  EXPECT_EQ(step.observations[1]["operation_id"], "op-2");
  EXPECT_EQ(record.Setup(), other);
}

// While no picture has been taken, a changed setup replaces the old one without ending op-1. This
// holds even though the setups have differed for 1100 ms by the 1200 ms tick.
TEST_F(DeliveryTest, ASetupChangeBeforeAnyPictureIsAdoptedSilently) {
  record.Update(t0, true, Taken(0), kSetup, kOutput);
  CameraDeliverySetup other = kSetup;
  other.decode = "cpu";
  record.Update(t0 + 100ms, true, Taken(0), other, kOutput);
  EXPECT_TRUE(record.Update(t0 + 1200ms, true, Taken(0), other, kOutput).observations.empty());
  EXPECT_EQ(record.OperationId(), "op-1");
  EXPECT_EQ(record.Setup(), other);
}

// The change is first seen at 9733 ms, before the window that closes at 10001 ms, so closing that
// window reports a period and ends nothing. By 10733 ms the change has lasted a full second. op-1
// then ends with the closed window's 10001 ms, 300 frames and one window.
TEST_F(DeliveryTest, AChangeSeenBeforeAWindowClosedEndsAtThatWindowsEnd) {
  record.Update(t0, true, Taken(0), kSetup, kOutput);
  CameraDeliverySetup other = kSetup;
  other.canvas = "gpu";
  record.Update(t0 + 9700ms, true, Taken(291), kSetup, kOutput);
  record.Update(t0 + 9733ms, true, Taken(292), other, kOutput);  // first seen 300 ms before the window closes
  auto closing = record.Update(t0 + 10001ms, true, Taken(300), other, kOutput);
  EXPECT_EQ(closing.periods.size(), 1u);
  EXPECT_TRUE(closing.observations.empty());
  auto step = record.Update(t0 + 10733ms, true, Taken(322), other, kOutput);
  ASSERT_EQ(step.observations.size(), 2u);
  // It ends where the closed window ended, not where the change was first seen.
  EXPECT_DOUBLE_EQ(step.observations[0]["duration_ms"].get<double>(), 10001.0);
  EXPECT_EQ(step.observations[0]["metrics"]["camera_frames_count"], 300u);
  EXPECT_EQ(step.observations[0]["metrics"]["windows_count"], 1u);
}

// Ticks once a second with 30 new frames per second until a tick reports observations; the
// 1000-tick bound stops the loop if no checkpoint ever comes. Windows close at 11, 22 and so on up
// to 902 s, so the checkpoint tick closes the 82nd window (82 × 11 = 902). The same tick opens
// op-2 with a bare start record.
TEST_F(DeliveryTest, AFifteenMinuteCheckpointStartsANewOperation) {
  record.Update(t0, true, Taken(0), kSetup, kOutput);
  CameraDeliveryRecord::Step last;
  int at = 0;
  for (int s = 1; s <= 1000 && last.observations.empty(); ++s) {
    last = record.Update(t0 + std::chrono::seconds(s), true, Taken(30u * s), kSetup, kOutput);
    at = s;
  }
  // Windows close on the first tick past 10 s (every 11 s here); the one past 900 s checkpoints.
  EXPECT_EQ(at, 902);
  ASSERT_EQ(last.observations.size(), 2u);
  EXPECT_EQ(last.observations[0]["dimensions"]["reason"], "checkpoint");
  EXPECT_EQ(last.observations[0]["metrics"]["windows_count"], 82u);
  EXPECT_EQ(last.observations[1], (nlohmann::json{{"measurement", "camera_delivery"}, {"operation_id", "op-2"}}));
}

// Finish with nothing open reports nothing. Once an Update has opened op-1, Finish ends it with
// reason engine_stopped and leaves the record closed.
TEST_F(DeliveryTest, FinishEndsAnOpenOperationOnly) {
  EXPECT_TRUE(record.Finish(t0, Taken(0), kOutput).observations.empty());
  record.Update(t0, true, Taken(0), kSetup, kOutput);
  auto step = record.Finish(t0 + 1s, Taken(30), kOutput);
  ASSERT_EQ(step.observations.size(), 1u);
  EXPECT_EQ(step.observations[0]["dimensions"]["reason"], "engine_stopped");
  EXPECT_FALSE(record.IsOpen());
}

// Between takes later minus earlier for each counter. Where a counter went down, as here from 100
// to 10 frames and from 50 to 5 ms, the expected difference is zero rather than an unsigned wrap
// or a negative time. A zero-length period reads 0 fps instead of dividing by zero.
TEST(CameraDeliveryPeriodTest, CountersThatWentBackwardsReadZero) {
  CameraDeliveryCounts earlier = Taken(100);
  earlier.frameWaitMs = 50.0;
  CameraDeliveryCounts later = Taken(10);
  later.frameWaitMs = 5.0;
  const auto p = CameraDeliveryPeriod::Between(earlier, later, 1000.0);
  EXPECT_EQ(p.cameraFrames, 0u);
  EXPECT_EQ(p.totals.taken, 0u);
  EXPECT_EQ(p.frameWaitMs, 0.0);
  EXPECT_EQ(CameraDeliveryPeriod::Between(earlier, later, 0.0).CameraFps(), 0.0);
}

// Rates divide by the 10 s duration (295 gives 29.5, 300 gives 30.0), and wait_avg_ms divides wait
// time by waits (10 / 4 = 2.50). With every loss at zero the list reads lost_by=none. Once os_late
// and closed have counts they are listed by kind, and sent and camera_gap change with them.
TEST(CameraDeliveryLogLineTest, LossesAreListedByKind) {
  CameraDeliveryPeriod p;
  p.durationMs = 10000.0;
  p.cameraFrames = 295;
  p.loopFrames = 300;
  p.dropped = 4;
  p.frameWaits = 4;
  p.frameWaitHits = 3;
  p.frameWaitMs = 10.0;
  p.skippedNoCadence = 1;
  p.totals.arrived = 296;
  EXPECT_EQ(pexon::telemetry::CameraDeliveryLogLine(p),
            "[SYNC:CAMERA] 10.0s camera_fps=29.5 loop_fps=30.0 dropped=4 waits=4 hits=3 wait_avg_ms=2.50 "
            "no_wait=nocadence:1,noslack:0,notdue:0,late:0 sent=296 lost_by=none camera_gap=0");
  p.totals.Loss(pexon::camera::PictureLoss::OsLate) = 3;
  p.totals.Loss(pexon::camera::PictureLoss::Closed) = 1;
  p.totals.camera_gap = 2;
  const std::string line = pexon::telemetry::CameraDeliveryLogLine(p);
  EXPECT_NE(line.find("sent=299 lost_by=os_late:3,closed:1 camera_gap=2"), std::string::npos) << line;
}

}  // namespace
