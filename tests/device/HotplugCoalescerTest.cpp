// Hot-plug coalescing on a test clock: each burst fires once, 500 ms after its last notice or
// 2 s after its first, camera before audio, never outside Start and Stop.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/FakeWaitClock.h"
#include "device/HotplugCoalescer.h"

using namespace std::chrono_literals;
using pexon::device::HotplugCoalescer;

namespace {

class Coalescing : public ::testing::Test {
 protected:
  Coalescing()
      : coalescer_([this] { Record("camera"); }, [this] { Record("audio"); }, clock_) {
    start_ = clock_.Now();
  }

  void Record(const char* kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    fired_.push_back(std::string(kind) + "@" +
                     std::to_string((clock_.Now() - start_) / 1ms));
  }

  std::vector<std::string> Fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

  // Every action below wakes the worker exactly once; it is settled when it waits again.
  void Settle(std::size_t before) { ASSERT_TRUE(clock_.AwaitWaits(before + 1)); }
  void Start() {
    coalescer_.Start();
    Settle(0);
  }
  void Camera() {
    const auto before = clock_.WaitsBegun();
    coalescer_.NotifyCameraChange();
    Settle(before);
  }
  void Audio() {
    const auto before = clock_.WaitsBegun();
    coalescer_.NotifyAudioChange();
    Settle(before);
  }
  void Pass(std::chrono::milliseconds step) {
    const auto before = clock_.WaitsBegun();
    clock_.Advance(step);
    Settle(before);
  }
  // Moves time in 100 ms steps so every deadline is observed when it is reached.
  void PassInSteps(std::chrono::milliseconds total) {
    for (auto done = 0ms; done < total; done += 100ms) Pass(100ms);
  }

  FakeWaitClock clock_;
  FakeWaitClock::TimePoint start_;
  std::mutex mutex_;
  std::vector<std::string> fired_;
  HotplugCoalescer coalescer_;
};

TEST_F(Coalescing, OneNoticeFiresAfterTheQuietTime) {
  Start();
  Camera();
  PassInSteps(400ms);
  EXPECT_TRUE(Fired().empty());
  PassInSteps(600ms);
  EXPECT_EQ(Fired(), (std::vector<std::string>{"camera@500"}));
}

TEST_F(Coalescing, SteadyNoticesFireEveryTwoSecondsOfABurst) {
  Start();
  // A notice every 300 ms for 5 s.
  for (int i = 0; i < 17; ++i) {
    Camera();
    PassInSteps(300ms);
  }
  PassInSteps(1000ms);
  // Bursts start at 0, 2100 (first notice after the 2000 firing) and 4200; the last one ends
  // 500 ms after its last notice at 4800.
  EXPECT_EQ(Fired(),
            (std::vector<std::string>{"camera@2000", "camera@4100", "camera@5300"}));
}

TEST_F(Coalescing, SimultaneousKindsFireTogetherCameraFirst) {
  Start();
  Audio();
  Camera();
  PassInSteps(500ms);
  EXPECT_EQ(Fired(), (std::vector<std::string>{"camera@500", "audio@500"}));
}

TEST_F(Coalescing, NoticesOutsideStartAndStopAreLost) {
  coalescer_.NotifyCameraChange();
  Start();
  PassInSteps(3000ms);
  EXPECT_TRUE(Fired().empty());

  Camera();
  coalescer_.Stop();
  clock_.Advance(3000ms);
  coalescer_.NotifyAudioChange();
  EXPECT_TRUE(Fired().empty());
}

TEST(HotplugGate, ClosedGateCallsNothing) {
  int calls = 0;
  pexon::device::HotplugGate gate([&calls] { ++calls; });
  gate.Fire();
  gate.Close();
  gate.Fire();
  EXPECT_EQ(calls, 1);
}

}  // namespace
