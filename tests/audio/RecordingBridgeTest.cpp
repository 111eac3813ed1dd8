/*
 * Checks the recording bridge, which takes interleaved stereo blocks tagged with a session and a
 * host timestamp, carries them on its record-bus thread and hands them to a recorder callback with
 * a running frame position. start takes the callback and the recording start time, openSession
 * gives the number each write must carry, and stop delivers what is queued before it returns. Runs
 * records every callback call and can hold one, standing in for a stuck recorder; StartHeld uses
 * this to let the ring fill. The last test checks the admission gate, whose close waits for a
 * writer already inside.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/AdmissionGate.h"
#include "audio/RecordingBridge.h"
#include "support/LogCapture.h"

using pexon::test::CountLinesContaining;
using pexon::test::LogCapture;
using namespace pexon::audio;
using pexon::TimeUs;
using pexon::HostClockTag;

namespace {

constexpr int kBlock = 480;

// What the recorder's callback saw: one entry per call.
struct Runs {
  // One callback call: the position it was given, its frame count, and its first left sample,
  // which tells the blocks apart.
  struct Run {
    long long position;
    int frames;
    float firstLeft;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Run> runs;
  // Total frames seen over all calls; waitFrames watches this value.
  long long frames = 0;
  // While `hold` is set the first call waits (as a recorder stuck on its disk would).
  bool hold = false;
  bool holding = false;

  RecordingBridge::Callback callback() {
    // The callback captures this, so the Runs must outlive any call the bridge can still make. It
    // notifies after every call because waitFrames and waitHolding sleep on the same condition
    // variable.
    return [this](const float* samples, int n, long long position) {
      std::unique_lock<std::mutex> lock(mutex);
      runs.push_back({position, n, samples[0]});
      frames += n;
      if (hold) {
        holding = true;
        changed.notify_all();
        // While held, the wait releases the mutex so that release can clear hold and the test
        // thread can read the runs, while the record-bus thread stays inside this call.
        changed.wait(lock, [this] { return !hold; });
        holding = false;
      }
      changed.notify_all();
    };
  }
  bool waitFrames(long long want) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false after 20 seconds, so a stalled bridge fails the test instead of hanging it.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return frames >= want; });
  }
  bool waitHolding() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return holding; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    changed.notify_all();
  }
  std::vector<Run> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }
};

std::vector<float> Block(int frames, float value) {
  return std::vector<float>(static_cast<std::size_t>(frames) * 2, value);
}

// Starts the bridge and writes one block whose delivery the callback then holds; returns the
// session, or 0 when the record-bus thread never took the block.
std::uint64_t StartHeld(RecordingBridge& bridge, Runs& seen, float value) {
  // hold is set before start, so the very first block delivered is the one that gets stuck.
  seen.hold = true;
  if (!bridge.start(seen.callback(), 0)) return 0;
  const std::uint64_t session = bridge.openSession();
  const auto first = Block(kBlock, value);
  bridge.writeRecordBus(first.data(), kBlock, 2, TimeUs<HostClockTag>(0), session);
  return seen.waitHolding() ? session : 0;
}

}  // namespace

TEST(AudioRecordingBridge, PositionsFollowTheRecordingStartAndTheMixClock) {
  LogCapture log("audio");
  RecordingBridge bridge;
  Runs seen;
  // The recording starts at 1000000 us host time.
  ASSERT_TRUE(bridge.start(seen.callback(), 1000000));
  const std::uint64_t session = bridge.openSession();
  EXPECT_EQ(session, 1u);
  EXPECT_TRUE(bridge.isRunning());
  const auto a = Block(kBlock, 0.25f);
  bridge.writeRecordBus(a.data(), kBlock, 2, TimeUs<HostClockTag>(1025000), session);
  bridge.writeRecordBus(a.data(), kBlock, 2, TimeUs<HostClockTag>(9999999), session);
  ASSERT_TRUE(seen.waitFrames(2 * kBlock));
  bridge.stop();
  const auto runs = seen.snapshot();
  ASSERT_EQ(runs.size(), 2u);
  // The first block is stamped 25000 us after the start, which at 48000 Hz is 1200 frames. The
  // second block's much later stamp is ignored: it follows straight on at 1200 + 480 = 1680, and
  // the thread stops at recPos 2160.
  EXPECT_EQ(runs[0].position, 1200);
  EXPECT_EQ(runs[1].position, 1680);
  EXPECT_FLOAT_EQ(runs[0].firstLeft, 0.25f);
  // After stop no session is open, so openSession gives 0.
  EXPECT_EQ(bridge.openSession(), 0u);
  const auto lines = log.Lines();
  EXPECT_EQ(CountLinesContaining(lines, "[RecordingBridge] Started (unified record bus, session 1)"), 1);
  EXPECT_EQ(CountLinesContaining(lines, "[RecordingBridge] Record-bus thread started"), 1);
  EXPECT_EQ(CountLinesContaining(lines, "[RecordingBridge] Record-bus thread stopped (recPos=2160)"), 1);
  EXPECT_EQ(CountLinesContaining(lines, "[RecordingBridge] Stopped"), 1);

  // A block stamped before the recording started begins at position 0.
  Runs early;
  ASSERT_TRUE(bridge.start(early.callback(), 5000000));
  bridge.writeRecordBus(a.data(), kBlock, 2, TimeUs<HostClockTag>(4000000), bridge.openSession());
  ASSERT_TRUE(early.waitFrames(kBlock));
  bridge.stop();
  EXPECT_EQ(early.snapshot().at(0).position, 0);
}

TEST(AudioRecordingBridge, AFullRingDropsFramesAndThePositionsJump) {
  LogCapture log("audio");
  RecordingBridge bridge;
  Runs seen;
  // The record-bus thread took the first block and is stuck in it.
  const std::uint64_t session = StartHeld(bridge, seen, 0.1f);
  ASSERT_NE(session, 0u);
  const auto fill = Block(kBlock, 0.2f);
  // With the first 480 frames stuck in the callback, 99 blocks put 47520 frames in the ring. The
  // 580-frame block then fits 480 more, 48000 in all, and its other 100 frames are dropped.
  for (int i = 0; i < 99; ++i) bridge.writeRecordBus(fill.data(), kBlock, 2, TimeUs<HostClockTag>(0), session);
  const auto over = Block(kBlock + 100, 0.3f);
  bridge.writeRecordBus(over.data(), kBlock + 100, 2, TimeUs<HostClockTag>(0), session);
  EXPECT_EQ(bridge.droppedFrames(), 100u);
  seen.release();
  const auto after = Block(kBlock, 0.4f);
  ASSERT_TRUE(seen.waitFrames(48000 + kBlock));  // everything the ring took
  bridge.writeRecordBus(after.data(), kBlock, 2, TimeUs<HostClockTag>(0), session);
  ASSERT_TRUE(seen.waitFrames(48000 + 2 * kBlock));
  bridge.stop();
  const auto runs = seen.snapshot();
  long long expected = 0;
  int jumps = 0;
  for (const auto& r : runs) {
    // Positions must run on without gaps except once. There they jump by the 100 dropped frames
    // and land on the block written after the release, so the positions keep the lost time instead
    // of closing up over it.
    if (r.position != expected) {
      ++jumps;
      EXPECT_EQ(r.position, expected + 100);
      EXPECT_FLOAT_EQ(r.firstLeft, 0.4f);
    }
    expected = r.position + r.frames;
  }
  EXPECT_EQ(jumps, 1);
  EXPECT_EQ(bridge.droppedFrames(), 100u);  // kept after stop for the integrity record
  // cumulative_ms is 100 frames at 48000 Hz, about 2.083 ms, printed to one decimal place.
  EXPECT_EQ(CountLinesContaining(log.Lines(),
                  "error|[avsync] [DROP] stage=record-bus stream=audio cumulative_ms=2.1 "
                  "total_frames=100 (recording incomplete)"),
            1);
}

TEST(AudioRecordingBridge, StopDeliversTheRestWithAShortTail) {
  RecordingBridge bridge;
  Runs seen;
  const std::uint64_t session = StartHeld(bridge, seen, 0.5f);
  ASSERT_NE(session, 0u);
  const auto rest = Block(1000, 0.5f);
  bridge.writeRecordBus(rest.data(), 1000, 2, TimeUs<HostClockTag>(0), session);
  seen.release();
  bridge.stop();
  const auto runs = seen.snapshot();
  // The held 480 frames and the 1000 written arrive as 480-frame runs at 0, 480 and 960. Stop then
  // hands over the remaining 40 frames as a short run at 1440 before it returns.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].frames, 480);
  EXPECT_EQ(runs[1].frames, 480);
  EXPECT_EQ(runs[2].frames, 480);
  EXPECT_EQ(runs[3].frames, 40);
  EXPECT_EQ(runs[3].position, 1440);
  EXPECT_FALSE(bridge.isRunning());
}

TEST(AudioRecordingBridge, RefusesWrongWritesAndASecondStart) {
  LogCapture log("audio");
  RecordingBridge bridge;
  Runs seen;
  ASSERT_TRUE(bridge.start(seen.callback(), 0));
  // A second start while running is refused with a warning.
  ASSERT_TRUE(bridge.start(seen.callback(), 0) == false);
  EXPECT_EQ(CountLinesContaining(log.Lines(), "warning|[RecordingBridge] Already running"), 1);
  bridge.stop();
  ASSERT_TRUE(bridge.start(seen.callback(), 0));
  const std::uint64_t session = bridge.openSession();
  // Session numbers keep counting across runs of the same bridge; the first run's session was 1.
  EXPECT_EQ(session, 2u);
  const auto block = Block(kBlock, 0.5f);
  struct Case {
    const char* name;
    int channels;
    std::uint64_t session;
    int frames;
    const float* samples;
  } cases[] = {
      {"one channel", 1, session, kBlock, block.data()},
      {"session 0", 2, 0, kBlock, block.data()},
      {"stale session", 2, session - 1, kBlock, block.data()},
      {"no frames", 2, session, 0, block.data()},
      {"no samples", 2, session, kBlock, nullptr},
  };
  // Each write breaks one rule: stereo, the current open session, at least one frame, or non-null
  // samples. None of them may reach the callback or count as dropped.
  for (const auto& c : cases) {
    bridge.writeRecordBus(c.samples, c.frames, c.channels, TimeUs<HostClockTag>(0), c.session);
  }
  bridge.stop();
  EXPECT_TRUE(seen.snapshot().empty());
  EXPECT_EQ(bridge.droppedFrames(), 0u);
  // After stop the old session is closed as well.
  bridge.writeRecordBus(block.data(), kBlock, 2, TimeUs<HostClockTag>(0), session);
  EXPECT_TRUE(seen.snapshot().empty());
}

TEST(AudioAdmissionGate, CloseWaitsForAWriterInsideAndReportsALongWait) {
  LogCapture log("audio");
  AdmissionGate gate;
  // With nothing open, close returns 0. enter then hands back the value the gate was opened with,
  // close returns that same value, and a quick close logs nothing.
  EXPECT_EQ(gate.close("Quick"), 0);
  gate.open(42);
  EXPECT_EQ(gate.enter(), 42);
  gate.leave();
  EXPECT_EQ(gate.close("Quick"), 42);
  EXPECT_TRUE(log.Lines().empty());
  // Every enter is paired with a leave, even when the gate is closed and enter yields 0.
  EXPECT_EQ(gate.enter(), 0);  // closed: a writer does nothing
  gate.leave();

  gate.open(7);
  std::atomic<bool> inside{false};
  std::atomic<bool> left{false};
  std::thread writer([&] {
    gate.enter();
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a callback that overruns
    left = true;
    gate.leave();
  });
  while (!inside) std::this_thread::yield();
  // close must not return until the writer inside has left, so left is already true. The 150 ms
  // stay passes the 100 ms mark, which gives one error while waiting and then one warning with the
  // time it took.
  EXPECT_EQ(gate.close("TestGate"), 7);
  EXPECT_TRUE(left);
  writer.join();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "error|[TestGate] Stop waits for an admitted callback for over 100 ms");
  EXPECT_EQ(lines[1].rfind("warning|[TestGate] The admitted callback ended after ", 0), 0u);
  EXPECT_NE(lines[1].find(" ms"), std::string::npos);
}
