// A fake camera backend driven through the capture-devices worker with engine-like hooks: the
// camera state tracker, the camera-state listener, the device store and the frame mailbox
// working together.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "camera/CameraFrameMailbox.h"
#include "camera/CameraState.h"
#include "camera/ICameraBackend.h"
#include "device/CameraStateListener.h"
#include "device/CaptureDevices.h"
#include "device/DeviceStateStore.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using namespace std::chrono_literals;
using nlohmann::json;
using pexon::camera::CameraStateTracker;
using pexon::device::CameraIdentity;
using pexon::device::CameraSlice;
using pexon::device::CaptureDevices;
using pexon::device::DeviceError;
using pexon::device::DeviceStateStore;
using State = pexon::device::CaptureDevicesState;

namespace {

// Lists one camera, delivers one picture when it starts, and publishes its slice to the store.
class FakeCamera : public ICameraBackend {
 public:
  // Keeps references to the store and tracker, so both must outlive it.
  FakeCamera(DeviceStateStore& store, CameraStateTracker& tracker) : store_(store), tracker_(tracker) {}

  bool initialize() override { return initializes_; }
  // start runs its steps in a fixed order: begin counting, report Opening, publish a selected
  // slice, then count and publish one 2x2 frame with stamp 1, and only then report FirstPicture,
  // so the camera slice is committed before the live state.
  void start() override {
    mailbox_.startCounting();
    running_ = true;
    tracker_.Opening(kCamera.unique_id, false);
    Publish(true);
    mailbox_.countArrival();
    CameraFrame frame;
    frame.picture = cv::Mat(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    frame.timestamp = 1000;
    mailbox_.publish(std::move(frame), ++stamps_);
    tracker_.FirstPicture();
  }
  // Drops any held frame and republishes the slice with no selection, which is what leaves
  // selected_camera empty after Stop.
  void stop() override {
    running_ = false;
    mailbox_.clear();
    Publish(false);
  }
  void setDesiredResolution(int, int) override {}
  void setDesiredFps(int) override {}
  // Hands out the mailbox's frame only when takeNewer finds one newer than seen_; the flow test's
  // second call returning false shows one frame is not given out twice.
  bool tryGetLatestCameraFrame(CameraFrame& frame, std::uint64_t& stamp) override {
    CameraFrameMailbox::Delivery delivery;
    if (!mailbox_.takeNewer(seen_, delivery)) return false;
    stamp = delivery.stamp;
    frame = std::move(static_cast<CameraFrame&>(delivery));
    return true;
  }
  // Waits against the same seen_ stamp the taking side uses.
  bool waitForNewFrame(std::int64_t timeoutUs) override {
    return mailbox_.waitForNewer(seen_, std::chrono::microseconds(timeoutUs), running_);
  }
  pexon::camera::PictureCounts pictureCounts() const override { return mailbox_.countsSinceStart(); }
  pexon::camera::PictureCounts pictureTotals() const override { return mailbox_.totals(); }
  std::vector<CameraInfo> getAvailableCameras() const override { return {kCamera}; }
  bool switchCameraByUniqueId(const std::string&) override { return false; }
  CameraResolutionResult switchCameraByHints(const CameraSelectionHints&) override { return {}; }
  bool reloadCameras() override { return false; }
  void requestReloadAsync(pexon::camera::CameraSelectionTrigger) override {}
  pexon::camera::CameraSelectionReport lastSelection() const override { return {}; }
  pexon::camera::CameraSelectionTrigger lastTrigger() const override { return {}; }
  // Index and id name the one camera only while running, -1 and empty otherwise.
  int getCurrentCameraIndex() const override { return running_ ? 0 : -1; }
  std::string getCurrentCameraUniqueId() const override { return running_ ? kCamera.unique_id : ""; }
  bool isCapturing() const override { return running_; }
  int getCameraCount() const override { return 1; }
  // A fallback image is only recorded as a NoPicture report to the tracker; nothing is drawn.
  void writeFallbackImage(pexon::camera::NoCameraReason reason) override { tracker_.NoPicture(reason); }
  void setHotplugCallback(std::function<void()>) override {}
  LastCameraError GetLastCameraError() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  // The lock is released before Publish because Publish reads the error back through
  // GetLastCameraError, which locks the same std::mutex; locking it twice on one thread is not
  // allowed.
  void SetError(CameraErrorCode code, const std::string& message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = {true, code, message};
    }
    Publish(running_);
  }
  void ClearError() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = {};
    }
    Publish(running_);
  }

  // Set to false by a test to make the open hook throw.
  std::atomic<bool> initializes_{true};
  // Transport 2 renders as "usb" in the snapshot.
  static inline const CameraInfo kCamera{0, "Desk Cam", "cam-1", 2, false};

 private:
  // Each publish replaces the whole camera slice (the one camera, a selection only when asked, the
  // current error if set), so an error change keeps the selection and a selection change keeps the
  // error.
  void Publish(bool selected) {
    CameraSlice slice{{kCamera}, std::nullopt, std::nullopt};
    if (selected) slice.selected = CameraIdentity{kCamera.unique_id, kCamera.name};
    const LastCameraError error = GetLastCameraError();
    if (error.set) slice.error = DeviceError{error.code, error.message};
    store_.CommitCameras(std::move(slice));
  }

  DeviceStateStore& store_;
  CameraStateTracker& tracker_;
  CameraFrameMailbox mailbox_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> stamps_{0};
  // Touched only by the thread calling tryGetLatestCameraFrame and waitForNewFrame, so it needs no
  // atomic.
  std::uint64_t seen_ = 0;  // the frame loop's side only
  mutable std::mutex mutex_;
  LastCameraError error_;
};

class DevicesFlow : public ::testing::Test {
 protected:
  DevicesFlow() {
    // Start-up: the tracker's initial state goes into the store before any device opens.
    store.CommitCameraState(pexon::camera::CameraStateJson(tracker.Current()));
    // The hooks take the engine's part: open initializes and starts the camera and returns the
    // text logged after "On:", close tells the tracker before stopping the camera and clearing its
    // error, and state_changed feeds the tracker before waking AwaitDevices.
    CaptureDevices::Hooks hooks;
    hooks.open = [this]() -> std::string {
      // A throw from open is how initialization failure reaches the worker; the second test relies
      // on it to end in State::Failed.
      if (!camera.initialize()) throw std::runtime_error("camera initialization failed");
      camera.start();
      return "camera and mic";
    };
    // CameraClosing before stop puts the stopping state ahead of the unselected slice; ClearError
    // last is why last_error is gone after Stop.
    hooks.close = [this] {
      tracker.CameraClosing();
      camera.stop();
      camera.ClearError();
    };
    hooks.recording = [] { return false; };
    hooks.failed = [this] { failed = true; };
    hooks.state_changed = [this](State state) {
      tracker.DevicesChanged(state);
      std::lock_guard<std::mutex> lock(eventsMutex);
      devicesState = state;
      eventsChanged.notify_all();
    };
    devices = std::make_unique<CaptureDevices>(std::move(hooks), 250ms);
  }

  // Waits up to 20 s for at least count camera.state events; the bound keeps a broken run from
  // hanging.
  bool AwaitEvents(std::size_t count) {
    std::unique_lock<std::mutex> lock(eventsMutex);
    return eventsChanged.wait_for(lock, 20s, [&] { return events.size() >= count; });
  }

  // Same bounded wait, for the state the worker last reported.
  bool AwaitDevices(State state) {
    std::unique_lock<std::mutex> lock(eventsMutex);
    return eventsChanged.wait_for(lock, 20s, [&] { return devicesState == state; });
  }

  std::vector<std::string> EventStates() {
    std::lock_guard<std::mutex> lock(eventsMutex);
    std::vector<std::string> states;
    for (const auto& event : events) states.push_back(event["state"]);
    return states;
  }

  // Set up before the worker exists, so every "[Devices]" line lands in the capture.
  LogCapture log{"general"};
  // The tracker's clock adds 100 per call from 5000, so the live snapshot's engine_time_us of 5200
  // is the second reading.
  std::atomic<std::int64_t> engineTime{5000};
  DeviceStateStore store;
  std::mutex eventsMutex;
  std::condition_variable eventsChanged;
  std::vector<json> events;
  State devicesState = State::Off;
  // The listener commits each state to the store and also forwards it as an event; the first test
  // checks that the event carries an "event" key while the stored state does not.
  CameraStateTracker tracker{[this] { return engineTime += 100; },
                             pexon::device::MakeCameraStateListener(store, [this](json event) {
                               std::lock_guard<std::mutex> lock(eventsMutex);
                               events.push_back(std::move(event));
                               eventsChanged.notify_all();
                             })};
  // Declared after store and tracker, so both are built before it and destroyed after it.
  FakeCamera camera{store, tracker};
  std::atomic<bool> failed{false};
  // Declared last, so the worker is destroyed first, before the camera and tracker its hooks
  // reach.
  std::unique_ptr<CaptureDevices> devices;
};

}  // namespace

TEST_F(DevicesFlow, StartAndStopProduceTheStatesSnapshotsAndLogLines) {
  EXPECT_EQ(camera.captureBackendId(), "avfoundation");
  EXPECT_EQ(camera.getCurrentCameraFormat(), "");
  pexon::device::DeviceSnapshot snapshot = store.GetSnapshot();
  // Revision 1 is the constructor's commit of the tracker's initial state.
  EXPECT_EQ(snapshot.revision, 1u);
  EXPECT_EQ(snapshot.camera_state["state"], "off");

  devices->Start();
  ASSERT_TRUE(AwaitEvents(2));  // starting, live
  // Commits: start-up state, starting, the camera slice, live.
  ASSERT_TRUE(store.WaitForSnapshotNewerThan(3, 10s, snapshot));
  EXPECT_EQ(BuildDeviceSnapshotJson(snapshot), json::parse(R"({
    "camera_state": {"state": "live", "reason": null, "camera_id": "cam-1", "from_id": null,
                     "to_id": null, "engine_time_us": 5200},
    "cameras": [{"index": 0, "name": "Desk Cam", "unique_id": "cam-1", "active": true,
                 "suspended": false, "transport": "usb"}],
    "default_camera": null, "default_mic": null, "last_error": null, "microphones": [],
    "microphones_unavailable": null, "revision": 4,
    "selected_camera": {"name": "Desk Cam", "unique_id": "cam-1"}, "selected_mic": null})"));

  // The frame loop's side: one picture, then nothing newer.
  EXPECT_TRUE(camera.waitForNewFrame(1000000));
  CameraFrame frame;
  std::uint64_t stamp = 0;
  ASSERT_TRUE(camera.tryGetLatestCameraFrame(frame, stamp));
  EXPECT_EQ(stamp, 1u);
  EXPECT_EQ(frame.timestamp, 1000);
  EXPECT_FALSE(camera.tryGetLatestCameraFrame(frame, stamp));
  // Counts since start: one arrival, one publish, one take, matching the single frame.
  const auto counts = camera.pictureCounts();
  EXPECT_EQ(counts.arrived, 1u);
  EXPECT_EQ(counts.published, 1u);
  EXPECT_EQ(counts.taken, 1u);

  // An error goes into the snapshot with the camera's slice.
  camera.SetError(kCameraErrorNotConnected, "no camera connected");
  EXPECT_EQ(BuildDeviceSnapshotJson(store.GetSnapshot())["last_error"],
            json({{"code", 11}, {"message", "no camera connected"}}));

  ASSERT_TRUE(AwaitDevices(State::On));
  devices->Stop();
  ASSERT_TRUE(AwaitEvents(4));  // stopping, off
  devices->Shutdown();
  // The initial off was committed straight to the store, not sent through the listener, so only
  // these four events exist.
  EXPECT_EQ(EventStates(), (std::vector<std::string>{"starting", "live", "stopping", "off"}));
  for (const auto& event : events) EXPECT_EQ(event["event"], "camera.state");
  snapshot = store.GetSnapshot();
  EXPECT_EQ(snapshot.camera_state["state"], "off");
  EXPECT_FALSE(snapshot.camera_state.contains("event")) << "the store keeps the plain state";
  EXPECT_FALSE(snapshot.selected_camera);
  EXPECT_FALSE(snapshot.last_error) << "the close hook cleared the error";
  EXPECT_FALSE(camera.GetLastCameraError().set);
  EXPECT_EQ(camera.GetLastCameraError().message, "");
  EXPECT_EQ(camera.pictureTotals().Loss(pexon::camera::PictureLoss::Closed), 0u);

  // The camera opens before the mic and closes after it.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                             "[Devices] Start requested", "[Devices] Opening camera, then mic",
                             "[Devices] On: camera and mic", "[Devices] Stop requested",
                             "[Devices] Closing mic, then camera", "[Devices] Off"}));
  EXPECT_FALSE(failed.load());
}

TEST_F(DevicesFlow, ACameraThatWillNotInitializeFailsTheDevices) {
  camera.initializes_ = false;
  devices->Start();
  // The tracker goes from starting straight to off, with no live, because the camera never
  // started.
  ASSERT_TRUE(AwaitEvents(2));  // starting, then off when the devices fail
  devices->Shutdown();
  // Read after Shutdown, once the worker has finished.
  EXPECT_EQ(devices->State(), State::Failed);
  EXPECT_TRUE(failed.load());
  EXPECT_EQ(EventStates(), (std::vector<std::string>{"starting", "off"}));
  const auto lines = log.Messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[Devices] Opening failed: camera initialization failed"),
            lines.end());
  // The camera never published a slice, so the list stays empty.
  EXPECT_TRUE(store.GetSnapshot().cameras.empty()) << "the camera never started";
}
