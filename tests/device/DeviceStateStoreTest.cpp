/*
 * Checks the device state store, which keeps camera, default-camera, camera-state and microphone
 * slices under one revision counter, and the JSON view of its snapshots. Each Commit call replaces
 * one slice and raises the revision by exactly one; GetSnapshot copies everything out, and
 * BuildDeviceSnapshotJson turns a snapshot into a ten-key object. The rebinding cases pin how a
 * stored default camera follows a newly committed camera list. The wait tests drive
 * WaitForSnapshotNewerThan on a fake clock, so timeouts and wakeups happen exactly when the test
 * says.
 */
#include <gtest/gtest.h>

#include <thread>

#include "device/DeviceStateStore.h"
#include "device/FakeWaitClock.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::device::BuildDeviceSnapshotJson;
using pexon::device::CameraIdentity;
using pexon::device::CameraSlice;
using pexon::device::DeviceError;
using pexon::device::DeviceSnapshot;
using pexon::device::DeviceStateStore;
using pexon::device::MicrophoneIdentity;
using pexon::device::MicrophoneSlice;

namespace {

// Builds a CameraInfo in field order index, name, unique id, transport, suspended; transport
// defaults to 1, which the full-snapshot test shows rendering as "built_in" (2 as "usb", 7 as
// "unknown").
CameraInfo Camera(int index, std::string name, std::string id, int transport = 1,
                  bool suspended = false) {
  return CameraInfo{index, std::move(name), std::move(id), transport, suspended};
}

}  // namespace

TEST(DeviceSnapshotJson, FreshStoreHasAllTenKeysEmpty) {
  DeviceStateStore store;
  const DeviceSnapshot snapshot = store.GetSnapshot();
  EXPECT_EQ(snapshot.revision, 0u);
  EXPECT_TRUE(snapshot.camera_state.is_null());
  EXPECT_EQ(BuildDeviceSnapshotJson(snapshot), json::parse(R"({
    "camera_state": null, "cameras": [], "default_camera": null, "default_mic": null,
    "last_error": null, "microphones": [], "microphones_unavailable": null, "revision": 0,
    "selected_camera": null, "selected_mic": null})"));
  // The dump comparison pins the exact text as well as the value: keys come out sorted and without
  // spaces, so any renamed key or changed null shows here.
  EXPECT_EQ(BuildDeviceSnapshotJson(snapshot).dump(),
            R"({"camera_state":null,"cameras":[],"default_camera":null,"default_mic":null,)"
            R"("last_error":null,"microphones":[],"microphones_unavailable":null,"revision":0,)"
            R"("selected_camera":null,"selected_mic":null})");
}

TEST(DeviceSnapshotJson, FullSnapshotMatchesKeyForKey) {
  DeviceStateStore store;
  store.CommitCameraState(json{{"state", "live"}, {"camera_id", "B"}});
  store.CommitDefaultCamera(CameraIdentity{"A", "Front"});
  store.CommitMicrophones(MicrophoneSlice{
      {{"m1", "Mic One", "alsa", true}, {"m2", "Mic Two", "alsa", false}},
      MicrophoneIdentity{"m2", "Mic Two"},
      MicrophoneIdentity{"m1", "Mic One"},
      std::nullopt});
  // Camera state, default camera and microphones were committed first, one revision each, so this
  // fourth commit returns revision 4.
  const auto revision = store.CommitCameras(CameraSlice{
      {Camera(0, "Front", "A", 1), Camera(1, "Desk", "B", 2, true), Camera(2, "Odd", "C", 7)},
      CameraIdentity{"B", "Desk"},
      DeviceError{kCameraErrorOpenUnanswered, "no answer"}});
  EXPECT_EQ(revision, 4u);

  // "active" is derived, not stored: a camera is active when its unique_id equals the selected
  // camera's, here only B, and a microphone likewise against selected_mic (m2). Code 12 comes from
  // kCameraErrorOpenUnanswered; is_default is copied from each listed microphone, while
  // default_mic is its own field.
  EXPECT_EQ(BuildDeviceSnapshotJson(store.GetSnapshot()), json::parse(R"({
    "camera_state": {"state": "live", "camera_id": "B"},
    "cameras": [
      {"index": 0, "name": "Front", "unique_id": "A", "active": false, "suspended": false, "transport": "built_in"},
      {"index": 1, "name": "Desk", "unique_id": "B", "active": true, "suspended": true, "transport": "usb"},
      {"index": 2, "name": "Odd", "unique_id": "C", "active": false, "suspended": false, "transport": "unknown"}],
    "default_camera": {"name": "Front", "unique_id": "A"},
    "default_mic": {"id": "m1", "name": "Mic One"},
    "last_error": {"code": 12, "message": "no answer"},
    "microphones": [
      {"active": false, "driver": "alsa", "id": "m1", "is_default": true, "name": "Mic One"},
      {"active": true, "driver": "alsa", "id": "m2", "is_default": false, "name": "Mic Two"}],
    "microphones_unavailable": null,
    "revision": 4,
    "selected_camera": {"name": "Desk", "unique_id": "B"},
    "selected_mic": {"id": "m2", "name": "Mic Two"}})"));
}

// Empty ids never match: with no camera selection nothing is active, and a microphone selection
// with an empty id leaves even the blank-id microphone inactive.
TEST(DeviceSnapshotJson, NothingIsActiveWithoutASelectionOrWithAnEmptySelectedId) {
  DeviceStateStore store;
  store.CommitCameras(CameraSlice{{Camera(0, "Blank", ""), Camera(1, "Cam", "X")}, std::nullopt, std::nullopt});
  store.CommitMicrophones(MicrophoneSlice{{{"", "Blank mic", "null", false}, {"m", "Mic", "null", true}},
                                          MicrophoneIdentity{"", "Blank mic"},
                                          std::nullopt,
                                          std::string("the devices are off")});
  json out = BuildDeviceSnapshotJson(store.GetSnapshot());
  for (const auto& camera : out["cameras"]) EXPECT_FALSE(camera["active"].get<bool>());
  for (const auto& mic : out["microphones"]) EXPECT_FALSE(mic["active"].get<bool>());
  // The slice's optional reason text is passed through as-is; the key is null only when the slice
  // leaves it unset.
  EXPECT_EQ(out["microphones_unavailable"], "the devices are off");
  EXPECT_TRUE(out["selected_camera"].is_null());

  // An empty selected camera id marks nothing, even the camera with an empty id.
  store.CommitCameras(CameraSlice{{Camera(0, "Blank", "")}, CameraIdentity{"", "Blank"}, std::nullopt});
  out = BuildDeviceSnapshotJson(store.GetSnapshot());
  EXPECT_FALSE(out["cameras"][0]["active"].get<bool>());
}

TEST(DeviceStateStore, EveryCommitIsOneRevisionAndReplacesItsSlice) {
  DeviceStateStore store;
  CameraSlice slice{{Camera(0, "Cam", "X")}, CameraIdentity{"X", "Cam"}, std::nullopt};
  // Committing the same slice twice still counts twice: the revision tracks commits, not changes.
  EXPECT_EQ(store.CommitCameras(slice), 1u);
  EXPECT_EQ(store.CommitCameras(slice), 2u);
  EXPECT_EQ(store.CommitDefaultCamera(std::nullopt), 3u);
  EXPECT_EQ(store.CommitCameraState(json{{"state", "off"}}), 4u);
  EXPECT_EQ(store.CommitMicrophones(MicrophoneSlice{}), 5u);

  // A camera slice without a selection or error clears them; other slices stay.
  store.CommitDefaultCamera(CameraIdentity{"X", "Cam"});
  // Revision 6 set the default camera and this is 7; it empties the camera list and drops the
  // selection, while the default camera and camera state from earlier commits stay.
  store.CommitCameras(CameraSlice{{}, std::nullopt, DeviceError{kCameraErrorNotFound, "gone"}});
  DeviceSnapshot snapshot = store.GetSnapshot();
  EXPECT_EQ(snapshot.revision, 7u);
  EXPECT_TRUE(snapshot.cameras.empty());
  EXPECT_FALSE(snapshot.selected_camera);
  ASSERT_TRUE(snapshot.last_error);
  EXPECT_EQ(snapshot.last_error->code, kCameraErrorNotFound);
  ASSERT_TRUE(snapshot.default_camera);
  EXPECT_EQ(snapshot.default_camera->unique_id, "X");
  EXPECT_EQ(snapshot.camera_state, json({{"state", "off"}}));

  // A nullopt commit clears the default camera outright.
  store.CommitDefaultCamera(std::nullopt);
  EXPECT_FALSE(store.GetSnapshot().default_camera);
}

// One rebinding case: the default camera committed first, the camera list committed after it, and
// the identity the default must end up with.
struct RebindCase {
  const char* name;
  CameraIdentity start;
  std::vector<CameraInfo> cameras;
  CameraIdentity expected;
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RebindCase& c, std::ostream* os) { *os << c.name; }

class DefaultCameraRebinding : public ::testing::TestWithParam<RebindCase> {};

TEST_P(DefaultCameraRebinding, FollowsTheRule) {
  const RebindCase& c = GetParam();
  DeviceStateStore store;
  // The default goes in first so the later camera commit is the one that must rebind it.
  store.CommitDefaultCamera(c.start);
  store.CommitCameras(CameraSlice{c.cameras, std::nullopt, std::nullopt});
  const auto snapshot = store.GetSnapshot();
  ASSERT_TRUE(snapshot.default_camera);
  EXPECT_EQ(snapshot.default_camera->unique_id, c.expected.unique_id);
  EXPECT_EQ(snapshot.default_camera->name, c.expected.name);
}

// The cases spell out the rule: a default whose id is still listed keeps it even when that
// camera's name differs; otherwise the first camera with an exactly equal name supplies the new
// id; with no such camera the old identity stays. An empty stored id also binds by name, but an
// empty stored name never matches an empty-named camera.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultCameraRebinding,
    ::testing::Values(
        RebindCase{"IdStillListed", {"A", "Cam"}, {Camera(0, "Other", "A"), Camera(1, "Cam", "B")}, {"A", "Cam"}},
        RebindCase{"RenumberedByName", {"A", "Cam"}, {Camera(0, "Desk", "D"), Camera(1, "Cam", "B")}, {"B", "Cam"}},
        RebindCase{"FirstNameMatchWins", {"A", "Cam"}, {Camera(0, "Cam", "B"), Camera(1, "Cam", "C")}, {"B", "Cam"}},
        RebindCase{"NameIsCaseSensitive", {"A", "Cam"}, {Camera(0, "cam", "B")}, {"A", "Cam"}},
        RebindCase{"NoListedCamera", {"A", "Cam"}, {}, {"A", "Cam"}},
        RebindCase{"EmptyIdBindsByName", {"", "Cam"}, {Camera(0, "Cam", "B")}, {"B", "Cam"}},
        RebindCase{"EmptyNameKeepsMissingId", {"A", ""}, {Camera(0, "", "B")}, {"A", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Rebinding only adjusts an existing default; a camera list never creates one.
TEST(DeviceStateStore, NoDefaultCameraStaysUnset) {
  DeviceStateStore store;
  store.CommitCameras(CameraSlice{{Camera(0, "Cam", "B")}, std::nullopt, std::nullopt});
  EXPECT_FALSE(store.GetSnapshot().default_camera);
}

// The store is built on the fake clock, so its timed waits end only on a commit, Shutdown or an
// Advance.
class StoreWait : public ::testing::Test {
 protected:
  FakeWaitClock clock;
  DeviceStateStore store{clock};
};

TEST_F(StoreWait, AnAlreadyNewerRevisionReturnsAtOnce) {
  store.CommitCameraState(json{{"state", "off"}});
  store.CommitCameraState(json{{"state", "starting"}});
  DeviceSnapshot out;
  // Revision 2 is already newer than 1, so the call copies the snapshot and returns true without
  // beginning a timed wait, which the zero WaitsBegun confirms.
  EXPECT_TRUE(store.WaitForSnapshotNewerThan(1, 500ms, out));
  EXPECT_EQ(out.revision, 2u);
  EXPECT_EQ(out.camera_state["state"], "starting");
  EXPECT_EQ(clock.WaitsBegun(), 0u);
}

TEST_F(StoreWait, ACommitWakesASleepingWaiter) {
  DeviceSnapshot out;
  bool result = false;
  std::thread waiter([&] { result = store.WaitForSnapshotNewerThan(0, 500ms, out); });
  // Waits until the waiter is parked on the clock; a commit made earlier would find no sleeper and
  // exercise the already-newer path instead.
  ASSERT_TRUE(clock.AwaitWaits(1));
  store.CommitDefaultCamera(CameraIdentity{"A", "Cam"});
  waiter.join();  // the fake clock never moved: only the commit can have ended the wait
  EXPECT_TRUE(result);
  EXPECT_EQ(out.revision, 1u);
  ASSERT_TRUE(out.default_camera);
  EXPECT_EQ(out.default_camera->unique_id, "A");
  // The whole 500 ms timeout reaches the clock as a single wait.
  EXPECT_EQ(clock.Requested().front(), 500ms);
}

TEST_F(StoreWait, TimesOutWithoutACommitAndLeavesTheOutputAlone) {
  store.CommitCameraState(json{{"state", "off"}});
  DeviceSnapshot out;
  out.revision = 99;
  bool result = true;
  std::thread waiter([&] { result = store.WaitForSnapshotNewerThan(1, 500ms, out); });
  ASSERT_TRUE(clock.AwaitWaits(1));
  // Advancing 499 ms wakes the waiter with time still left, so it must wait again for the
  // remaining 1 ms rather than return false or restart the full timeout.
  clock.Advance(499ms);
  ASSERT_TRUE(clock.AwaitWaits(2));  // woken early, it waits on for the rest
  EXPECT_EQ(clock.Requested().back(), 1ms);
  clock.Advance(1ms);
  waiter.join();
  EXPECT_FALSE(result);
  // On timeout the output keeps its earlier contents, here the revision 99 set before the wait.
  EXPECT_EQ(out.revision, 99u);
}

TEST_F(StoreWait, ShutdownEndsWaitsForGoodButCommitsGoOn) {
  DeviceSnapshot out;
  bool result = true;
  std::thread waiter([&] { result = store.WaitForSnapshotNewerThan(0, 500ms, out); });
  ASSERT_TRUE(clock.AwaitWaits(1));
  EXPECT_FALSE(store.IsShutdown());
  // Shutdown wakes the waiter, which returns false although no deadline has passed.
  store.Shutdown();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(store.IsShutdown());

  // Commits keep working after shutdown and still raise the revision from 0 to 1.
  EXPECT_EQ(store.CommitCameraState(json{{"state", "off"}}), 1u);
  EXPECT_EQ(store.GetSnapshot().revision, 1u);
  EXPECT_FALSE(store.WaitForSnapshotNewerThan(0, 500ms, out));  // newer exists, still false
  // Only the first wait ever reached the clock: after shutdown the call returns false at once,
  // even with a newer revision on hand.
  EXPECT_EQ(clock.WaitsBegun(), 1u);
}
