// The engine event queue: sequence numbers, the 64 kept events, and waiting for newer ones.
#include <gtest/gtest.h>

#include <thread>

#include "app/AppContext.h"
#include "events/EngineEvents.h"
#include "camera/CaptureDevicesState.h"

using nlohmann::json;
using pexon::events::EngineEvents;

namespace {

// Publishes count events whose "n" runs from 1 to count, so each seq equals its "n".
void PublishNumbered(EngineEvents& queue, int count) {
  for (int i = 1; i <= count; ++i) queue.Publish(json{{"event", "test"}, {"n", i}});
}

// Reads each event's seq in delivery order, for comparison against a run of consecutive numbers.
std::vector<std::uint64_t> Seqs(const EngineEvents::Batch& batch) {
  std::vector<std::uint64_t> seqs;
  for (const auto& e : batch.events) seqs.push_back(e.at("seq").get<std::uint64_t>());
  return seqs;
}

}  // namespace

TEST(EngineEvents, PublishStampsIncreasingSeqAndOverwritesAGivenOne) {
  EngineEvents queue;
  EXPECT_EQ(queue.Latest(), 0u);
  // The seq of 999 given here is overwritten with 1.
  queue.Publish(json{{"event", "a"}, {"seq", 999}});
  queue.Publish(json{{"event", "b"}});
  EXPECT_EQ(queue.Latest(), 2u);

  // A timeout of 0 returns at once with whatever is newer than cursor 0.
  const auto batch = queue.After(0, 0);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0], (json{{"event", "a"}, {"seq", 1}}));
  EXPECT_EQ(batch.events[1], (json{{"event", "b"}, {"seq", 2}}));
  // The stamped seq is stored as an unsigned JSON number.
  EXPECT_TRUE(batch.events[0]["seq"].is_number_unsigned());
  EXPECT_EQ(batch.seq, 2u);
  EXPECT_FALSE(batch.missed);
}

TEST(EngineEvents, KeepsTheNewest64AndReportsWhatACursorMissed) {
  struct Case {
    int published;
    std::uint64_t cursor;
    bool missed;
    std::uint64_t first;  // first seq delivered (0: none)
    std::size_t count;
  };
  // With 200 published, only seqs 137 to 200 are kept. Cursor 100 wants 101 onward, so 101 to 136
  // are lost and missed is set. Cursor 136 loses nothing. Cursor 200 gets an empty batch.
  const Case cases[] = {
      {64, 0, false, 1, 64},   // exactly 64 kept: nothing lost
      {65, 0, true, 2, 64},    // the 65th drops the first
      {65, 1, false, 2, 64},   // the cursor saw the dropped one
      {200, 100, true, 137, 64},
      {200, 136, false, 137, 64},
      {200, 199, false, 200, 1},
      {200, 200, false, 0, 0},  // nothing newer: the wait times out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("published " + std::to_string(c.published) + ", cursor " + std::to_string(c.cursor));
    EngineEvents queue;
    PublishNumbered(queue, c.published);
    const auto batch = queue.After(c.cursor, 0);
    // batch.seq reports the latest seq even when nothing is delivered.
    EXPECT_EQ(batch.seq, static_cast<std::uint64_t>(c.published));
    EXPECT_EQ(batch.missed, c.missed);
    const auto seqs = Seqs(batch);
    ASSERT_EQ(seqs.size(), c.count);
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], c.first + i);
  }
}

TEST(EngineEvents, AWaiterWakesForAnEventPublishedOnAnotherThread) {
  EngineEvents queue;
  PublishNumbered(queue, 3);
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.Publish(json{{"event", "late"}});
  });
  // A generous timeout: the publish, not the timeout, ends the wait.
  const auto batch = queue.After(3, 60000);
  publisher.join();
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0]["event"], "late");
  EXPECT_EQ(batch.seq, 4u);
}

TEST(AppContext, EachCameraStateChangeIsOneStoreCommitAndOneCameraStateEvent) {
  AppContext app;
  const auto revisionBefore = app.store.GetSnapshot().revision;
  app.camera_state.DevicesChanged(pexon::device::CaptureDevicesState::Opening);

  const auto snapshot = app.store.GetSnapshot();
  // The single state change bumps the store revision by exactly one.
  EXPECT_EQ(snapshot.revision, revisionBefore + 1);
  const auto batch = app.engineEvents->After(0, 0);
  ASSERT_EQ(batch.events.size(), 1u);
  json event = batch.events[0];
  EXPECT_EQ(event["event"], "camera.state");
  EXPECT_EQ(event["seq"], 1);
  // With its event name and seq removed, the event payload is exactly the camera_state stored by
  // the same commit.
  event.erase("event");
  event.erase("seq");
  EXPECT_EQ(event, snapshot.camera_state);
}

TEST(AppContext, StartsWithAnEmptyQueueMirroredCameraAndIdleSwitches) {
  AppContext app;
  ASSERT_NE(app.engineEvents, nullptr);
  EXPECT_EQ(app.engineEvents->Latest(), 0u);
  EXPECT_FALSE(app.mirrorOff.load());
  EXPECT_FALSE(app.chromaPeek.load());
  EXPECT_EQ(app.cameraView.view.zoom, 1.0f);
  EXPECT_EQ(app.cameraView.view.panX, 0.0f);
  EXPECT_EQ(app.cameraView.view.panY, 0.0f);
  EXPECT_FALSE(app.snapshotBridge.IsShutDown());
  EXPECT_FALSE(app.sampleBridge.IsShutDown());
}
