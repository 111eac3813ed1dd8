// Camera priority lists, hint resolution and microphone choice.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "device/CameraSelector.h"
#include "support/LogCapture.h"
#include "device/MicrophoneSelector.h"
#include "session/SessionConfig.h"

using pexon::test::LogCapture;

namespace fs = std::filesystem;
using pexon::camera::SavedCameraLookup;

namespace {

// Builds a CameraInfo with transport 2 and not suspended unless told otherwise; tests pass other
// transports only where the expected order depends on them.
CameraInfo Cam(int index, std::string name, std::string id, int transport = 2,
               bool suspended = false) {
  return CameraInfo{index, std::move(name), std::move(id), transport, suspended};
}

class PriorityList : public ::testing::Test {
 protected:
  // Each test gets its own folder named by process id and test name, so concurrent runs and
  // separate tests never share a devices file.
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("pexon-select-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The ofstream is a temporary, so the text is flushed and the file closed before the wide path
  // BuildPriorityList takes is returned.
  std::wstring DevicesFile(const std::string& text) {
    const fs::path path = folder_ / ".devices.json";
    std::ofstream(path) << text;
    return SessionConfigLoader::Utf8ToWide(path.string());
  }
  // A path inside the folder that is never created, for the case with no devices file.
  std::wstring NoFile() { return SessionConfigLoader::Utf8ToWide((folder_ / "none.json").string()); }

  fs::path folder_;
};

// The product word matches regardless of case, while the brand matches as 'ZentaqCam' or as
// separate words 'Zentaq Cam', but not in the hyphenated 'Zentaq-Cam'.
TEST(CameraNames, ProductAndBrandWords) {
  EXPECT_TRUE(pexon::device::IsPexonCamera("PeXoN Virtual Camera"));
  EXPECT_FALSE(pexon::device::IsPexonCamera("FaceTime HD"));
  EXPECT_TRUE(pexon::device::IsOfficialCamera("ZentaqCam 4K"));
  EXPECT_TRUE(pexon::device::IsOfficialCamera("The Zentaq Cam"));
  EXPECT_FALSE(pexon::device::IsOfficialCamera("Zentaq-Cam"));
}

// Hints are tried as an id first and then as a name; 'Cam' names two cameras and finds none, while
// the second 'Solo' has transport 4 and is not counted, so 'Solo' resolves to id c.
TEST(ResolveHints, IdThenUniqueNonVirtualName) {
  const std::vector<CameraInfo> cameras = {Cam(0, "Cam", "a"), Cam(1, "Cam", "b"),
                                           Cam(2, "Solo", "c"), Cam(3, "Solo", "d", 4)};
  auto result = pexon::camera::ResolveCameraByHints(cameras, {"b", "Solo"});
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.index, 1);
  EXPECT_FALSE(result.recovered_by_name);

  result = pexon::camera::ResolveCameraByHints(cameras, {"gone", "Cam"});
  EXPECT_FALSE(result.found);
  EXPECT_EQ(result.index, -1);

  result = pexon::camera::ResolveCameraByHints(cameras, {"gone", "Solo"});
  EXPECT_TRUE(result.found);
  EXPECT_EQ(result.unique_id, "c");
  EXPECT_TRUE(result.recovered_by_name);

  // With an empty id and a lowercase name nothing is found, unlike the saved-name lookup in
  // BuildPriorityList, which ignores case.
  result = pexon::camera::ResolveCameraByHints(cameras, {"", "solo"});
  EXPECT_FALSE(result.found);
}

// The engine's own camera is left out of the order even when the file names it as the default, so
// the saved camera counts as Missing and the first remaining camera is taken.
TEST_F(PriorityList, NeverHoldsTheEnginesOwnCamera) {
  const std::vector<CameraInfo> cameras = {Cam(0, "PEXON Camera", "p"), Cam(1, "USB", "u")};
  auto result = CameraSelector::BuildPriorityList(DevicesFile(R"({"default_camera_id": "p"})"),
                                                  cameras);
  EXPECT_EQ(result.order, (std::vector<int>{1}));
  EXPECT_EQ(result.saved_camera, SavedCameraLookup::Missing);
  EXPECT_EQ(result.reason, "fallback (first available)");
}

// The starred default id is absent, so the last-used camera u leads and the other follows, giving
// {1, 0}.
TEST_F(PriorityList, StarredDefaultUnpluggedAndLastUsedPresent) {
  const std::vector<CameraInfo> cameras = {Cam(0, "Built-in", "b", 1), Cam(1, "USB", "u")};
  auto result = CameraSelector::BuildPriorityList(
      DevicesFile(R"({"default_camera_id": "gone", "camera_id": "u"})"), cameras);
  EXPECT_EQ(result.saved_camera, SavedCameraLookup::Missing);
  EXPECT_EQ(result.reason, "last used");
  EXPECT_EQ(result.order, (std::vector<int>{1, 0}));
}

// camera_name "usb cam" matches "USB Cam", and the found camera goes first.
TEST_F(PriorityList, SavedNameLookupIgnoresCase) {
  const std::vector<CameraInfo> cameras = {Cam(0, "Built-in", "b", 1), Cam(1, "USB Cam", "u")};
  auto result = CameraSelector::BuildPriorityList(DevicesFile(R"({"camera_name": "usb cam"})"),
                                                  cameras);
  EXPECT_EQ(result.saved_camera, SavedCameraLookup::FoundByName);
  EXPECT_EQ(result.order, (std::vector<int>{1, 0}));
}

// The starred default "lid" matches camera 1 by name despite case and suspension, so it leads; the
// last-used phone 0 comes next; then the official ZentaqCam 3 goes ahead of plain USB 2, giving
// {1, 0, 3, 2}.
TEST_F(PriorityList, StarredDefaultEntersEvenSuspendedAndOfficialCameraComesNext) {
  const std::vector<CameraInfo> cameras = {Cam(0, "Phone", "ph", 3), Cam(1, "Lid", "l", 1, true),
                                           Cam(2, "USB", "u"), Cam(3, "ZentaqCam", "z")};
  auto result = CameraSelector::BuildPriorityList(
      DevicesFile(R"({"default_camera": "lid", "camera_id": "ph"})"), cameras);
  EXPECT_EQ(result.saved_camera, SavedCameraLookup::FoundByName);
  EXPECT_EQ(result.reason, "starred default");
  EXPECT_EQ(result.order, (std::vector<int>{1, 0, 3, 2}));
}

// With no file, saved_camera is None rather than Missing, and the transport-3 phone is left out
// entirely, so the order is {0}.
TEST_F(PriorityList, WithoutDevicesFile) {
  auto result = CameraSelector::BuildPriorityList(
      NoFile(), {Cam(0, "Built-in", "b", 1), Cam(1, "Phone", "ph", 3)});
  EXPECT_EQ(result.order, (std::vector<int>{0}));
  EXPECT_EQ(result.reason, "fallback (first available)");
  EXPECT_EQ(result.saved_camera, SavedCameraLookup::None);

  // A lone suspended camera gives an empty order, yet the reason still reads as the fallback.
  result = CameraSelector::BuildPriorityList(NoFile(), {Cam(0, "A", "a", 1, true)});
  EXPECT_TRUE(result.order.empty());
  EXPECT_EQ(result.reason, "fallback (first available)");
}

// The first hint naming a listed mic wins, then the mic flagged true (m2), then the first listed;
// an empty list gives an empty id.
TEST(Microphones, SelectionOrder) {
  const std::vector<pexon::AudioDeviceInfo> mics = {
      {"m1", "One", "alsa", false}, {"m2", "Two", "alsa", true}, {"m3", "Three", "alsa", false}};
  LogCapture audio("audio");
  EXPECT_EQ(MicrophoneSelector::SelectBestDevice(mics, {"m3", "m1"}), "m3");
  EXPECT_EQ(MicrophoneSelector::SelectBestDevice(mics, {"gone", "m1"}), "m1");
  EXPECT_EQ(MicrophoneSelector::SelectBestDevice(mics, {}), "m2");
  EXPECT_EQ(MicrophoneSelector::SelectBestDevice({mics[0], mics[2]}, {}), "m1");
  EXPECT_EQ(MicrophoneSelector::SelectBestDevice({}, {}), "");
  // One log line per selection; the second selection's line is not checked.
  const auto lines = audio.Messages();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[MicSelector] Selected: Three [m3] (starred default)");
  EXPECT_EQ(lines[2], "[MicSelector] Selected: Two [m2] (system default)");
  EXPECT_EQ(lines[3], "[MicSelector] Selected: One [m1] (fallback (first available))");
  EXPECT_EQ(lines[4], "[MicSelector] No microphones available");
}

// The current mic stays while it is listed, even against a hint; once it is gone, the flagged m2
// wins when there are no hints; with no current mic, the hint m1 is used.
TEST(Microphones, AfterHotplugKeepsTheCurrentOneWhileListed) {
  const std::vector<pexon::AudioDeviceInfo> mics = {{"m1", "One", "alsa", false},
                                                    {"m2", "Two", "alsa", true}};
  EXPECT_EQ(SelectMicAfterHotplug(mics, "m1", {"m2", ""}), "m1");
  EXPECT_EQ(SelectMicAfterHotplug(mics, "gone", {}), "m2");
  EXPECT_EQ(SelectMicAfterHotplug(mics, "", {"m1", ""}), "m1");
}

}  // namespace
