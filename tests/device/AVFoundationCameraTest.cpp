// The real-mode camera over a scripted opener: selection in priority order, switching and its
// restore, reloads, the request queue, stopping during a first-picture wait, and the picture side
// (stamps, losses, gaps, the fallback picture and its first real picture).
#include "device/camera/AVFoundationCamera.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "camera/CameraState.h"
#include "device/DeviceStateStore.h"
#include "support/LogCapture.h"
#include "device/ScriptedOpener.h"
#include "platform/MainRunLoop.h"
#include "platform/clock/Clock.h"
#include "support/ManualClock.h"
#include "support/Wait.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;
using pexon::test::HasExactLine;
using pexon::test::LogCapture;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pexon::camera::CameraAttemptResult;
using pexon::camera::MacCameraDevice;
using pexon::camera::NoCameraReason;
using pexon::camera::PictureLoss;
using pexon::test::Eventually;
using pexon::test::ScriptedCamera;
using pexon::test::ScriptedOpener;

// Builds a scripted camera from an id and index. Its name is "Cam " plus the id, which the
// name-hint lookup below relies on, and framesOnOpen is the number of pictures it gives once
// opened, 1 by default.
ScriptedCamera Camera(const std::string& id, int index, int frames = 1) {
  ScriptedCamera c;
  c.device = MacCameraDevice{index, "Cam " + id, id, 2, false};
  c.framesOnOpen = frames;
  return c;
}

// A camera that opens but never gives a picture, so a selection records it as NoFrameWithinWait.
ScriptedCamera Dark(const std::string& id, int index) { return Camera(id, index, 0); }

ScriptedCamera Failing(const std::string& id, int index, CameraErrorCode code) {
  ScriptedCamera c = Camera(id, index);
  c.error = code;
  // The opener reports this text with the code, and it becomes the message of GetLastCameraError
  // after a failed switch, for example "scripted b".
  c.errorText = "scripted " + id;
  return c;
}

// A dark camera whose open does not return until scripted_->Release(); the tests use it to keep
// the action thread busy while they queue requests.
ScriptedCamera Hanging(const std::string& id, int index) {
  ScriptedCamera c = Dark(id, index);
  c.hang = true;
  return c;
}

// The default picture source: a 4x4 opaque grey BGRA frame marked as a placeholder. One test
// passes a source that returns nothing instead.
std::optional<CameraFrame> Placeholder() {
  CameraFrame frame;
  frame.picture = cv::Mat(4, 4, CV_8UC4, cv::Scalar(9, 9, 9, 255));
  frame.isPlaceholder = 1;
  return frame;
}

// Whether `texts` appear in this order among the lines (others may lie between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  // Each search starts one past the previous match, so a repeated text needs a line of its own.
  // For lines {A,B,A}, texts {A,A} give true; for lines {A,B}, texts {B,A} give false.
  auto at = lines.begin();
  for (const auto& text : texts) {
    at = std::find(at, lines.end(), text);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

class RealCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own storage folder, named from the process id and the test name, and
    // exports it as PEXON_STORAGE_ROOT before any camera is made; .devices.json is later read from
    // this folder.
    folder_ = fs::temp_directory_path() /
              ("pexon-avf-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    ::setenv("PEXON_STORAGE_ROOT", folder_.c_str(), 1);
    tracker.DevicesChanged(pexon::device::CaptureDevicesState::On);
  }
  void TearDown() override {
    // The opener belongs to the camera: a test that already dropped the camera dropped it too.
    if (camera && scripted_) scripted_->Release();
    camera.reset();
    ::unsetenv("PEXON_STORAGE_ROOT");
    fs::remove_all(folder_);
  }

  // Each call creates a fresh shared State, so the open and close counts start from zero for each
  // camera. The opener is moved into the camera, so scripted_ is valid only while that camera
  // lives. boundMs, 3000 by default, is the first-picture wait that shows up as
  // first_frame_wait_ms and in the "produced no frames in 3000ms" lines. Tests with a hanging
  // camera pass 60000.
  void Make(std::vector<ScriptedCamera> cameras, pexon::platform::Clock& clock,
            pexon::camera::CameraRequestWaits waits = {},
            AVFoundationCamera::PictureSource pictures = &Placeholder, int boundMs = 3000) {
    state = std::make_shared<ScriptedOpener::State>();
    auto opener = std::make_unique<ScriptedOpener>(std::move(cameras), state);
    scripted_ = opener.get();
    camera = std::make_unique<AVFoundationCamera>(std::move(opener), &store, &tracker, clock,
                                                  boundMs, std::move(pictures), waits);
  }

  // Initializes, starts and waits for the first selection to end.
  void StartAndSettle() {
    // Counts the "Action thread running" lines rather than checking for one, because the log is
    // kept across several Make calls in one test and already holds lines from earlier cameras.
    const auto settled = [&] {
      const auto lines = log.Messages();
      return std::count(lines.begin(), lines.end(), "  Action thread running");
    };
    const auto before = settled();
    ASSERT_TRUE(camera->initialize());
    camera->start();
    ASSERT_TRUE(Eventually([&] { return settled() > before; }));
  }

  // Returns a copy taken under the lock, because the tracker callback appends to states_ while the
  // camera is running.
  std::vector<std::int32_t> States() {
    std::lock_guard<std::mutex> lock(statesMutex_);
    return states_;
  }
  int LiveCount() {
    const auto s = States();
    return static_cast<int>(std::count(s.begin(), s.end(), pexon::camera::kStateLive));
  }

  std::vector<CameraAttemptResult> Attempts() {
    std::vector<CameraAttemptResult> out;
    for (const auto& a : camera->lastSelection().attempts) out.push_back(a.result);
    return out;
  }

  LogCapture log{"camera"};
  pexon::testing::ManualClock clock;
  pexon::device::DeviceStateStore store;
  std::mutex statesMutex_;
  std::vector<std::int32_t> states_;
  // Members are built in the order they are declared, so clock and statesMutex_ exist before the
  // tracker's lambdas can use them. The camera is declared last, so it is destroyed first and
  // never outlives the store and tracker it was given pointers to.
  pexon::camera::CameraStateTracker tracker{
      [this] { return clock.NowUs(); },
      [this](const pexon::camera::CameraStateView& view) {
        std::lock_guard<std::mutex> lock(statesMutex_);
        states_.push_back(view.state);
      }};
  std::shared_ptr<ScriptedOpener::State> state;
  ScriptedOpener* scripted_ = nullptr;
  std::unique_ptr<AVFoundationCamera> camera;
  fs::path folder_;
};

TEST_F(RealCamera, WithoutCamerasShowsTheFallbackAndStopsCleanly) {
  Make({}, clock);
  // A requested rate of 0 is logged as 30 fps.
  camera->setDesiredFps(0);
  EXPECT_TRUE(HasExactLine(log.Messages(), "  Capture frame rate: 30 fps"));
  // The reload is requested before initialize, and nothing in the assertions below shows any
  // effect from it.
  camera->requestReloadAsync(pexon::camera::CameraSelectionTrigger::Hotplug);  // ignored

  ASSERT_TRUE(camera->initialize());
  EXPECT_TRUE(HasExactLine(log.Messages(),
                       "No cameras found during initialization; starting without a camera and "
                       "awaiting runtime selection"));
  // With no cameras, initialize still succeeds and records kCameraErrorNoCamera. After start, the
  // fallback replaces this error with kCameraErrorNotConnected.
  EXPECT_EQ(camera->GetLastCameraError().code, kCameraErrorNoCamera);
  EXPECT_EQ(camera->GetLastCameraError().message, "No cameras found");
  ASSERT_TRUE(store.GetSnapshot().last_error);
  EXPECT_EQ(store.GetSnapshot().last_error->code, kCameraErrorNoCamera);

  camera->start();
  ASSERT_TRUE(Eventually([&] { return HasExactLine(log.Messages(), "  Action thread running"); }));
  EXPECT_TRUE(InOrder(log.Messages(), {"Action thread started"}));
  EXPECT_TRUE(InOrder(log.Messages(), {"No camera available, showing fallback image",
                                    "SetError: code=11 msg=No camera connected",
                                    "  Action thread running"}));
  EXPECT_TRUE(camera->isCapturing());
  EXPECT_EQ(camera->GetLastCameraError().code, kCameraErrorNotConnected);
  EXPECT_EQ(store.GetSnapshot().last_error->message, "No camera connected");
  EXPECT_TRUE(camera->placeholderShowing());
  EXPECT_EQ(States().back(), pexon::camera::kStateNoCamera);
  const auto report = camera->lastSelection();
  EXPECT_TRUE(report.cameras.empty());
  EXPECT_EQ(report.first_frame_wait_ms, 3000);

  CameraFrame frame;
  std::uint64_t stamp = 0;
  ASSERT_TRUE(camera->tryGetLatestCameraFrame(frame, stamp));
  // The fallback picture is the first frame published, so its stamp is 1.
  EXPECT_EQ(stamp, 1u);
  EXPECT_EQ(frame.isPlaceholder, 1);

  // A second start only logs "Already running".
  camera->start();
  EXPECT_TRUE(HasExactLine(log.Messages(), "Already running"));
  camera->stop();
  EXPECT_TRUE(InOrder(log.Messages(), {"Stopping action thread...", "Action thread exiting normally",
                                    "Stopped"}));
  EXPECT_FALSE(camera->isCapturing());
  EXPECT_FALSE(camera->placeholderShowing());
}

TEST_F(RealCamera, SelectionTriesCamerasInOrderAndRecordsEachOutcome) {
  using R = CameraAttemptResult;
  struct Case {
    const char* name;
    std::vector<ScriptedCamera> cameras;
    std::vector<R> attempts;
    std::string current;  // the camera left open
    bool fallback;
    NoCameraReason reason;  // when the fallback shows
  };
  // Each case lists the attempt results in camera order, the camera left open, whether the
  // fallback shows, and the reason that goes with the fallback.
  const std::vector<Case> cases = {
      {"busy then live",
       {Failing("busy", 0, kCameraErrorInUse), Camera("live", 1)},
       {R::InUse, R::Delivered},
       "live",
       false,
       NoCameraReason::None},
      {"every kind of failure, the dark camera stays open behind the fallback",
       {Failing("gone", 0, kCameraErrorNotFound), Failing("broken", 1, kCameraErrorSessionConfig),
        Dark("dark", 2)},
       {R::Missing, R::OpenFailed, R::NoFrameWithinWait},
       "dark",
       true,
       NoCameraReason::Unplugged},
      {"only a camera in use elsewhere",
       {Failing("other", 0, kCameraErrorInUseOther)},
       {R::InUse},
       "",
       true,
       NoCameraReason::Busy},
      {"a dark camera before a live one is closed by the next open",
       {Dark("dark", 0), Camera("live", 1)},
       {R::NoFrameWithinWait, R::Delivered},
       "live",
       false,
       NoCameraReason::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // states_ is cleared under the lock for each case; the tracker, store and log are shared by
      // all cases.
      std::lock_guard<std::mutex> lock(statesMutex_);
      states_.clear();
    }
    Make(c.cameras, clock);
    StartAndSettle();
    EXPECT_EQ(Attempts(), c.attempts);
    EXPECT_EQ(camera->getCurrentCameraUniqueId(), c.current);
    EXPECT_EQ(camera->placeholderShowing(), c.fallback);
    EXPECT_TRUE(camera->isCapturing());
    if (c.fallback) {
      EXPECT_EQ(camera->GetLastCameraError().code, kCameraErrorNotConnected);
      EXPECT_EQ(States().back(), pexon::camera::kStateNoCamera);
    } else {
      EXPECT_FALSE(camera->GetLastCameraError().set);
      EXPECT_EQ(States().back(), pexon::camera::kStateLive);
      ASSERT_TRUE(store.GetSnapshot().selected_camera);
      EXPECT_EQ(store.GetSnapshot().selected_camera->unique_id, c.current);
    }
    EXPECT_EQ(camera->lastSelection().cameras.size(), c.cameras.size());
    // Failed opens make no session; of the sessions, only the current one is still open.
    const int failed = static_cast<int>(std::count_if(
        c.cameras.begin(), c.cameras.end(),
        [](const ScriptedCamera& s) { return s.error != kCameraErrorNone; }));
    // Failed opens are counted as opens but are never closed. In the "every kind of failure" case,
    // 2 opens fail and "dark" stays open, so opens minus closed is 3; after stop it is 2. In the
    // last case the dark session is closed when the live one opens, so the difference is 1.
    EXPECT_EQ(state->opens.load() - state->closed.load(), failed + (c.current.empty() ? 0 : 1));
    camera->stop();
    EXPECT_EQ(state->opens.load() - state->closed.load(), failed);
    camera.reset();
  }
  // These lines come from earlier cases, since the log holds every case.
  EXPECT_TRUE(HasExactLine(log.Messages(), "Camera [2] produced no frames in 3000ms"));
  EXPECT_TRUE(HasExactLine(log.Messages(), "Camera [0] failed to activate, skipping"));
}

TEST_F(RealCamera, SwitchesKeepRestoreAndRememberPicks) {
  Make({Camera("a", 0), Failing("b", 1, kCameraErrorSessionConfig), Dark("c", 2)}, clock);
  StartAndSettle();
  ASSERT_EQ(camera->getCurrentCameraUniqueId(), "a");
  // The failed switch to "b" costs two opens: one for b and one to reopen a.
  const int opensAtStart = state->opens.load();

  // A failed switch reopens the previous camera and keeps the failed switch's error.
  EXPECT_FALSE(camera->switchCameraByUniqueId("b"));
  EXPECT_EQ(camera->getCurrentCameraUniqueId(), "a");
  EXPECT_EQ(camera->GetLastCameraError().code, kCameraErrorSessionConfig);
  EXPECT_EQ(camera->GetLastCameraError().message, "scripted b");
  EXPECT_TRUE(HasExactLine(log.Messages(), "Failed to switch camera, restoring previous camera a"));
  EXPECT_EQ(state->opens.load(), opensAtStart + 2);

  // The open camera is kept without reopening, and the pick is remembered.
  EXPECT_TRUE(camera->switchCameraByUniqueId("a"));
  EXPECT_EQ(state->opens.load(), opensAtStart + 2);
  EXPECT_TRUE(Eventually([&] {
    // Parsing with exceptions turned off returns a discarded value on bad input, so a file that is
    // missing or half written gives a non-object, and Eventually simply tries again.
    const auto saved = nlohmann::json::parse(ReadWholeFile(folder_ / ".devices.json"), nullptr, false);
    return saved.is_object() && saved.value("camera_id", "") == "a";
  })) << ReadWholeFile(folder_ / ".devices.json");

  // A camera that opens but shows nothing is still switched to.
  EXPECT_TRUE(camera->switchCameraByUniqueId("c"));
  EXPECT_EQ(camera->getCurrentCameraUniqueId(), "c");
  EXPECT_EQ(camera->getCurrentCameraIndex(), 2);
  EXPECT_TRUE(HasExactLine(log.Messages(), "Camera c produced no frames in 3000ms"));
  EXPECT_EQ(camera->lastTrigger(), pexon::camera::CameraSelectionTrigger::UserSelect);

  // Unknown identifiers and hints: nothing is queued; no error while capturing.
  EXPECT_FALSE(camera->switchCameraByUniqueId("zz"));
  EXPECT_FALSE(camera->GetLastCameraError().set);
  const auto miss = camera->switchCameraByHints({"zz", "Nobody"});
  EXPECT_FALSE(miss.found);
  EXPECT_TRUE(HasExactLine(log.Messages(),
                       "Camera resolver miss (id_hint='zz', name_hint='Nobody', cameras=3, "
                       "capturing=true)"));
  // The id hint "gone" finds no camera, but the name hint "Cam a" does, so the result is marked as
  // recovered by name.
  const auto byName = camera->switchCameraByHints({"gone", "Cam a"});
  EXPECT_TRUE(byName.found);
  EXPECT_TRUE(byName.recovered_by_name);
  EXPECT_EQ(camera->getCurrentCameraUniqueId(), "a");

  // Stopped: the errors of the table are recorded.
  camera->stop();
  struct Refusal {
    std::function<void()> call;
    std::string message;
  };
  // The same "zz" lookup gives a different message depending on whether it comes through the id
  // call or the hints call.
  const std::vector<Refusal> refusals = {
      {[&] { camera->switchCameraByUniqueId(""); }, "No camera identifier provided"},
      {[&] { camera->switchCameraByUniqueId("zz"); }, "Saved camera not found (unplugged or renamed)"},
      {[&] { camera->switchCameraByHints({}); }, "No camera identifier or name provided"},
      {[&] { camera->switchCameraByHints({"zz", "Nobody"}); }, "Saved camera not found"},
  };
  for (const auto& r : refusals) {
    r.call();
    EXPECT_EQ(camera->GetLastCameraError().code, kCameraErrorNotFound);
    EXPECT_EQ(camera->GetLastCameraError().message, r.message);
  }
}

TEST_F(RealCamera, OnlyTheNewestOfThreeSwitchesDuringAReloadRuns) {
  // The 60000 ms bound keeps the hanging camera's wait from ending on its own before Release.
  Make({Camera("a", 0)}, clock, {}, &Placeholder, 60000);
  StartAndSettle();
  // The reload finds camera a gone and re-selects; its first candidate does not answer yet.
  scripted_->SetCameras({Hanging("h", 0), Camera("x", 1), Camera("y", 2)});
  const int opensBefore = state->opens.load();
  auto reload = std::async(std::launch::async, [&] { return camera->reloadCameras(); });
  // One more open means the reload's open of the hanging "h" has started, so the action thread is
  // busy from here on.
  ASSERT_TRUE(Eventually([&] { return state->opens.load() == opensBefore + 1; }));

  auto first = std::async(std::launch::async, [&] { return camera->requestSwitch("x"); });
  ASSERT_TRUE(Eventually([&] { return HasExactLine(log.Messages(), "Switch camera request: x"); }));
  // Each new request replaces the pending one. The replaced caller gets false at once, so x fails
  // when h arrives and h fails when y arrives, while y waits.
  auto second = std::async(std::launch::async, [&] { return camera->requestSwitch("h"); });
  ASSERT_TRUE(Eventually([&] { return first.wait_for(0s) == std::future_status::ready; }));
  auto third = std::async(std::launch::async, [&] { return camera->requestSwitch("y"); });
  ASSERT_TRUE(Eventually([&] { return second.wait_for(0s) == std::future_status::ready; }));
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // y is still queued behind the blocked reload.
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);

  scripted_->Release();
  EXPECT_TRUE(reload.get());
  EXPECT_TRUE(third.get());
  EXPECT_EQ(camera->getCurrentCameraUniqueId(), "y");
  EXPECT_EQ(Attempts(), (std::vector<CameraAttemptResult>{CameraAttemptResult::NoFrameWithinWait,
                                                          CameraAttemptResult::Delivered}));
  EXPECT_EQ(camera->lastSelection().trigger, pexon::camera::CameraSelectionTrigger::UserSelect);
  // The replaced requests were never processed.
  EXPECT_FALSE(HasExactLine(log.Messages(), "Processing SWITCH action to x"));
  EXPECT_FALSE(HasExactLine(log.Messages(), "Processing SWITCH action to h"));
}

TEST_F(RealCamera, ReloadKeepsALiveStreamAndReselectsBehindTheFallback) {
  Make({Camera("a", 0), Camera("b", 1)}, clock);
  StartAndSettle();
  const int opens = state->opens.load();
  const std::size_t stateChanges = States().size();

  EXPECT_TRUE(camera->reloadCameras());
  EXPECT_TRUE(HasExactLine(log.Messages(), "Active camera still present, keeping stream"));
  EXPECT_EQ(state->opens.load(), opens);
  EXPECT_EQ(States().size(), stateChanges);

  // A listed but suspended camera is not kept.
  auto suspended = Camera("a", 0);
  suspended.device.suspended = true;
  scripted_->SetCameras({suspended, Camera("b", 1)});
  EXPECT_TRUE(camera->reloadCameras());
  EXPECT_EQ(camera->getCurrentCameraUniqueId(), "b");
  EXPECT_TRUE(HasExactLine(log.Messages(), "Active camera gone or none active, re-selecting"));

  // Behind the fallback picture the same reload re-selects (and reopens the camera).
  camera->writeFallbackImage(NoCameraReason::Frozen);
  ASSERT_TRUE(camera->placeholderShowing());
  const int opensBehindFallback = state->opens.load();
  EXPECT_TRUE(camera->reloadCameras());
  EXPECT_EQ(state->opens.load(), opensBehindFallback + 1);
  EXPECT_FALSE(camera->placeholderShowing());
  EXPECT_EQ(camera->getCameraCount(), 2);
}

TEST_F(RealCamera, AnOpenThatThrowsEndsTheSwitchOrTheActionThread) {
  ScriptedCamera thrower = Camera("t", 1);
  thrower.throws = true;
  Make({Camera("a", 0), thrower}, clock);
  StartAndSettle();
  EXPECT_FALSE(camera->switchCameraByUniqueId("t"));
  EXPECT_TRUE(HasExactLine(log.Messages(), "Exception during switch: scripted failure"));
  // The action thread goes on serving requests.
  EXPECT_TRUE(camera->switchCameraByUniqueId("a"));
  camera->stop();

  thrower.device.index = 0;
  Make({thrower}, clock);
  ASSERT_TRUE(camera->initialize());
  camera->start();
  ASSERT_TRUE(Eventually([&] {
    return HasExactLine(log.Messages(), "FATAL exception in action thread: scripted failure");
  }));
  // The thread has ended; stop still ends cleanly.
  camera->stop();
  EXPECT_TRUE(HasExactLine(log.Messages(), "Stopped"));
}

TEST_F(RealCamera, StopDuringTheFirstPictureWaitEndsTheSelection) {
  // The app clock is used instead of the manual one, so the first-picture wait runs in real time
  // and stop arrives while it is still going.
  Make({Dark("dark", 0)}, pexon::platform::AppClock());
  ASSERT_TRUE(camera->initialize());
  camera->start();
  ASSERT_TRUE(Eventually([&] { return camera->isCapturing(); }));
  camera->stop();
  EXPECT_TRUE(InOrder(log.Messages(), {"Camera selection ended: the camera is closing",
                                    "Action thread exiting normally"}));
  EXPECT_FALSE(HasExactLine(log.Messages(), "No camera available, showing fallback image"));
  EXPECT_TRUE(camera->lastSelection().cameras.empty());
  EXPECT_TRUE(camera->lastSelection().attempts.empty());
  // Every session that was opened is closed, and no fallback or selection report is left behind.
  EXPECT_EQ(state->opens.load(), state->closed.load());
}

// A switch whose caller gave up is taken back when it has not started; one that had started
// finishes, but its pick is not stored for a caller who was told "false".
TEST_F(RealCamera, ASwitchWhoseCallerGaveUpIsWithdrawnOrNotRemembered) {
  pexon::camera::CameraRequestWaits waits;
  // Callers give up after 300 ms. Because the hanging open of "slow" blocks the action thread,
  // both slow and the queued b time out.
  waits.switchWait = 300ms;
  Make({Camera("a", 0), Hanging("slow", 1), Camera("b", 2)}, clock, waits, &Placeholder, 60000);
  StartAndSettle();

  auto slow = std::async(std::launch::async, [&] { return camera->requestSwitch("slow"); });
  ASSERT_TRUE(Eventually([&] { return HasExactLine(log.Messages(), "Processing SWITCH action to slow"); }));
  auto b = std::async(std::launch::async, [&] { return camera->requestSwitch("b"); });
  EXPECT_FALSE(slow.get());
  EXPECT_FALSE(b.get());
  EXPECT_TRUE(HasExactLine(log.Messages(), "Switch request timed out for slow"));
  EXPECT_TRUE(HasExactLine(log.Messages(), "Switch request timed out for b"));

  scripted_->Release();
  // After Release, the switch to slow completes anyway, and b, which never started, is withdrawn.
  ASSERT_TRUE(Eventually([&] { return camera->getCurrentCameraUniqueId() == "slow"; }));

  // A later switch that is answered in time is remembered; the pick worker runs in order, so a
  // pick of "slow" would have been logged before it.
  ASSERT_TRUE(Eventually([&] { return camera->requestSwitch("a"); }));
  ASSERT_TRUE(Eventually([&] {
    return HasExactLine(log.Messages(), "Camera picked by hand, kept for the next start: 'Cam a' (a)");
  }));
  EXPECT_FALSE(HasExactLine(log.Messages(), "Processing SWITCH action to b"));
  const auto lines = log.Messages();
  // No log line names slow, so its pick was not remembered.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("(slow)") != std::string::npos; }),
            0);
}

TEST_F(RealCamera, SamplesBecomeStampedFramesAndLossesAreCounted) {
  Make({}, clock);
  auto bgra = pexon::soft::PixelBuffer::Create(16, 8, pexon::soft::kFourCC_BGRA);
  // NV12 rows hold 4 bytes a pixel only when they are padded enough: 16 wide is copied as if it
  // were BGRA, 32 wide would read outside its rows and is lost.
  auto nv12Padded = pexon::soft::PixelBuffer::Create(16, 8, pexon::soft::kFourCC_420v);
  auto nv12 = pexon::soft::PixelBuffer::Create(32, 8, pexon::soft::kFourCC_420v);

  // Sets the frame period in microseconds, 33333 for about 30 fps; the stamps below are also in
  // microseconds.
  camera->startFramePeriod(33333);
  camera->deliverPixelBuffer(bgra.get(), 0);
  clock.Advance(100ms);
  camera->deliverPixelBuffer(bgra.get(), 100000);
  CameraFrame frame;
  std::uint64_t stamp = 0;
  ASSERT_TRUE(camera->tryGetLatestCameraFrame(frame, stamp));
  // Two BGRA buffers were published, so the stamp is 2. The frame's timestamp is taken from the
  // clock, not from the sample stamp.
  EXPECT_EQ(stamp, 2u);
  EXPECT_EQ(frame.timestamp, clock.NowUs());
  EXPECT_EQ(frame.picture.data, bgra->BaseAddress(0));  // no copy
  // Nothing newer than stamp 2 has arrived, so a second read gives nothing.
  EXPECT_FALSE(camera->tryGetLatestCameraFrame(frame, stamp));
  // Dropping the frame releases its hold on the BGRA buffer; the lock count at the end depends on
  // this.
  frame.reset();

  camera->deliverPixelBuffer(nullptr, std::nullopt);
  camera->deliverPixelBuffer(nv12.get(), std::nullopt);
  camera->deliverPixelBuffer(nv12Padded.get(), std::nullopt);
  camera->dropSample(PictureLoss::OsOutOfBuffers, std::nullopt);
  camera->dropSample(PictureLoss::OsUnknown, std::nullopt);
  // Of the three buffers, only the padded NV12 is published, as stamp 3. The null buffer and the
  // 32-wide NV12 are counted as WrapFailed.
  ASSERT_TRUE(camera->tryGetLatestCameraFrame(frame, stamp));
  EXPECT_EQ(stamp, 3u);
  EXPECT_EQ(frame.picture.size(), cv::Size(16, 8));
  EXPECT_NE(frame.picture.data, nv12Padded->BaseAddress(0));

  const auto counts = camera->pictureTotals();
  // arrived counts the 5 buffers delivered, two BGRA, null and two NV12, but not the two dropped
  // samples. published is 3, the two BGRA and the padded NV12.
  EXPECT_EQ(counts.arrived, 5u);
  EXPECT_EQ(counts.published, 3u);
  EXPECT_EQ(counts.camera_gap, 2u);
  EXPECT_EQ(counts.Loss(PictureLoss::WrapFailed), 2u);
  EXPECT_EQ(counts.Loss(PictureLoss::OsOutOfBuffers), 1u);
  EXPECT_EQ(counts.Loss(PictureLoss::OsUnknown), 1u);
  const auto lines = log.Messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            // rfind with position 0 is a prefix test. Two wraps failed, but only
                            // one line starts with that prefix.
                            return l.rfind("Zero-copy wrap failed (format ", 0) == 0;
                          }),
            1);
  EXPECT_TRUE(HasExactLine(lines, "Zero-copy wrap failed (format 0 / lock); falling back to frame copy"));
  // Nothing stays locked: the copy unlocked its buffer and the replaced frame let its lease go.
  EXPECT_EQ(nv12Padded->LockCount(), 0);
  EXPECT_EQ(nv12->LockCount(), 0);
  EXPECT_EQ(bgra->LockCount(), 0);
}

TEST_F(RealCamera, FallbackPictureThenOneFirstPicture) {
  Make({}, clock);
  auto bgra = pexon::soft::PixelBuffer::Create(16, 8, pexon::soft::kFourCC_BGRA);

  // The tracker is told a camera is opening, so the real picture that follows the fallback can be
  // counted as Live.
  tracker.Opening("cam", false);
  camera->writeFallbackImage(NoCameraReason::Frozen);
  EXPECT_TRUE(camera->isCapturing());
  EXPECT_TRUE(camera->placeholderShowing());
  EXPECT_EQ(camera->GetLastCameraError().code, kCameraErrorNotConnected);
  EXPECT_EQ(camera->GetLastCameraError().message, "No camera connected");
  EXPECT_EQ(LiveCount(), 0);

  camera->deliverPixelBuffer(bgra.get(), std::nullopt);
  camera->deliverPixelBuffer(bgra.get(), std::nullopt);
  // Two pictures arrive, but the Live state is reported only once, for the first.
  EXPECT_EQ(LiveCount(), 1);
  EXPECT_FALSE(camera->placeholderShowing());

  cv::Mat picture;
  std::uint64_t stamp = 0;
  ASSERT_TRUE(camera->tryGetLatestFrame(picture, stamp));
  // The stamps run 1 for the fallback, then 2 and 3 for the two real pictures.
  EXPECT_EQ(stamp, 3u);
  // tryGetLatestFrame hands back a copy, unlike the zero-copy tryGetLatestCameraFrame above.
  EXPECT_NE(picture.data, bgra->BaseAddress(0));  // the picture was copied out of the buffer

  // The error record: a cleared error still leaves the attempt error for the selection.
  camera->SetError(kCameraErrorSessionConfig, "scripted");
  camera->ClearError();
  EXPECT_FALSE(camera->GetLastCameraError().set);
  // The attempt error survives ClearError, but it can be taken only once; the second call gets
  // kCameraErrorNone.
  EXPECT_EQ(camera->takeAttemptError(), kCameraErrorSessionConfig);
  EXPECT_EQ(camera->takeAttemptError(), kCameraErrorNone);
}

TEST_F(RealCamera, WithoutTheNoCameraPictureNothingIsShown) {
  // The picture source returns nothing, so the fallback cannot be shown. The camera does not
  // report capturing and sets no error, but the tracker still ends in kStateNoCamera.
  Make({}, clock, {}, [] { return std::optional<CameraFrame>(); });
  camera->writeFallbackImage(NoCameraReason::Unplugged);
  EXPECT_FALSE(camera->isCapturing());
  EXPECT_FALSE(camera->GetLastCameraError().set);
  CameraFrame frame;
  std::uint64_t stamp = 0;
  EXPECT_FALSE(camera->tryGetLatestCameraFrame(frame, stamp));
  EXPECT_EQ(States().back(), pexon::camera::kStateNoCamera);
}

TEST(RealCameraServices, PermissionEffectsAndThePanel) {
  auto state = std::make_shared<ScriptedOpener::State>();
  // With an empty scripted opener, both permission calls succeed, and reading effects fails
  // whether the id is empty or not.
  ScriptedOpener opener({}, state);
  EXPECT_TRUE(AVFoundationCamera::CheckCameraPermission(opener));
  EXPECT_TRUE(AVFoundationCamera::RequestCameraPermission(opener));
  EXPECT_FALSE(AVFoundationCamera::ReadActiveVideoEffects(""));
  EXPECT_FALSE(AVFoundationCamera::ReadActiveVideoEffects("cam"));

  LogCapture log("camera");
  AVFoundationCamera::ShowVideoEffectsPanel();
  // The panel request is posted to the main queue, so its log line appears only after the main run
  // loop has run once; that run reports at least one handled item.
  EXPECT_FALSE(HasExactLine(log.Messages(), "SHOW_VIDEO_EFFECTS: panel requested on the main queue"));
  EXPECT_GE(pexon::platform::RunMainRunLoopOnce(), 1u);
  EXPECT_TRUE(HasExactLine(log.Messages(), "SHOW_VIDEO_EFFECTS: panel requested on the main queue"));
}

}  // namespace
