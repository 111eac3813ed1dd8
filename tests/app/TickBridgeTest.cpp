// The tick bridge between asking threads and the frame tick.
#include <gtest/gtest.h>

#include <thread>

#include "pipeline/FrameBridges.h"

using pexon::frame::SnapshotBridge;
using pexon::frame::SnapshotJpeg;
using pexon::frame::SnapshotSpec;

namespace {

// Plays the tick: waits until a request is queued, then hands it to `answer`.
template <typename Answer>
std::thread Tick(SnapshotBridge& bridge, Answer answer) {
  return std::thread([&bridge, answer] {
    for (;;) {
      auto taken = bridge.TakeRequests();
      if (!taken.empty()) {
        answer(taken);
        return;
      }
      if (bridge.IsShutDown()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

}  // namespace

TEST(TickBridge, ATickAnswerReachesTheAskerAndASecondAnswerIsIgnored) {
  SnapshotBridge bridge;
  auto tick = Tick(bridge, [&bridge](auto& taken) {
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]->spec.quality, 70);
    bridge.Complete(taken[0], SnapshotJpeg{{1, 2, 3}, 4, 5});
    bridge.Complete(taken[0], std::nullopt);  // the end-of-tick guard must not overwrite it
  });
  auto got = bridge.Capture(SnapshotSpec{70, 640}, 60000);
  tick.join();
  EXPECT_EQ(got.outcome, SnapshotBridge::kAnswered);
  EXPECT_EQ(got.result.jpeg, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(got.result.width, 4);
}

TEST(TickBridge, RequestsATickLeavesUnansweredFailWithoutAResult) {
  SnapshotBridge bridge;
  auto tick = Tick(bridge, [&bridge](auto& taken) {
    SnapshotBridge::FailUnanswered guard(bridge, taken);
    // The tick ends without answering (for example after an exception).
  });
  auto got = bridge.Capture(SnapshotSpec{}, 60000);
  tick.join();
  EXPECT_EQ(got.outcome, SnapshotBridge::kFailed);
  EXPECT_TRUE(got.result.jpeg.empty());
}

TEST(TickBridge, ATimedOutRequestIsWithdrawnFromTheQueue) {
  SnapshotBridge bridge;
  auto got = bridge.Capture(SnapshotSpec{}, 10);
  EXPECT_EQ(got.outcome, SnapshotBridge::kTimedOut);
  EXPECT_TRUE(bridge.TakeRequests().empty());
}

TEST(TickBridge, ShutdownReleasesAWaitingAskerAndRefusesLaterOnes) {
  SnapshotBridge bridge;
  std::thread stopper([&bridge] {
    while (true) {
      // Shut down only once the request is queued, so the waiting path is the one tested.
      auto taken = bridge.TakeRequests();
      if (!taken.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bridge.Shutdown();
  });
  auto got = bridge.Capture(SnapshotSpec{}, 60000);
  stopper.join();
  EXPECT_EQ(got.outcome, SnapshotBridge::kShutDown);

  auto later = bridge.Capture(SnapshotSpec{}, 60000);
  EXPECT_EQ(later.outcome, SnapshotBridge::kShutDown);
  EXPECT_TRUE(bridge.TakeRequests().empty());
}
