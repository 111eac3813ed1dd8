/*
 * Tests the camera state tracker, which turns device-state changes and per-camera callbacks
 * (Opening, FirstPicture, NoPicture, CameraClosing) into a sequence of published views. It also
 * tests the JSON and word helpers for those views, and the mappings from attempt results and
 * selection reports to a no-camera reason. The tracker is built with a clock and a listener. Each
 * published view is stamped from the clock and handed to the listener, and Current() returns the
 * last one. The fixture records every view so tests can compare the whole sequence as compact
 * words.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "camera/CameraState.h"

using namespace pexon::camera;
using nlohmann::json;
using Devices = pexon::device::CaptureDevicesState;

namespace {

// Fixture whose tracker reads time from now and reports into published; the clock lambda adds 10
// and returns the new value, so the first stamp is 10, the second 20, and so on.
class Tracker : public ::testing::Test {
 protected:
  CameraStateTracker tracker{[this] { return now += 10; },
                             [this](const CameraStateView& view) { published.push_back(view); }};

  // The state words published so far, with ids and reasons where the state has them.
  std::vector<std::string> Words() const {
    // Each word is the state word, then "(reason)" when a reason is set, ":id" when camera_id is
    // non-empty, and ":from>to" for switching; a switch with an empty from_id prints as
    // "switching:>c". Since "switching:cam-a>cam-b" carries no extra ":id", the expectations also
    // pin camera_id as empty while switching.
    std::vector<std::string> words;
    for (const auto& view : published) {
      std::string word(CameraStateWord(view.state));
      if (view.reason) word += "(" + std::string(NoCameraReasonWord(*view.reason)) + ")";
      if (!view.camera_id.empty()) word += ":" + view.camera_id;
      if (view.state == kStateSwitching) word += ":" + view.from_id + ">" + view.to_id;
      words.push_back(word);
    }
    return words;
  }

  std::int64_t now = 0;
  std::vector<CameraStateView> published;
};

using WordList = std::vector<std::string>;

}  // namespace

// Builds the tracker twice, once with an empty Clock and once with an empty Listener; ADD_FAILURE
// runs only if the constructor returned instead of throwing, and the streamed value shows which
// pass it was.
TEST(CameraStateTrackerCtor, NeedsAClockAndAListener) {
  auto clock = [] { return std::int64_t{0}; };
  auto listener = [](const CameraStateView&) {};
  for (int missing = 0; missing < 2; ++missing) {
    try {
      CameraStateTracker tracker(missing == 0 ? CameraStateTracker::Clock() : clock,
                                 missing == 1 ? CameraStateTracker::Listener() : listener);
      ADD_FAILURE() << missing;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "CameraStateTracker needs a clock and a listener");
    }
  }
}

// Walks one session: the device opening gives starting, cam-a's first picture gives live, a user
// pick of cam-b gives switching until its first picture, Closing gives stopping and Off gives off.
// Opening cam-a, DevicesChanged(On) and CameraClosing after Closing publish nothing new, which is
// why nine calls yield six views.
TEST_F(Tracker, TypicalLifeFromOffToOff) {
  EXPECT_EQ(tracker.Current().state, kStateOff);
  tracker.DevicesChanged(Devices::Opening);
  tracker.Opening("cam-a", false);
  tracker.FirstPicture();
  tracker.DevicesChanged(Devices::On);
  tracker.Opening("cam-b", true);
  tracker.FirstPicture();
  tracker.DevicesChanged(Devices::Closing);
  tracker.CameraClosing();
  tracker.DevicesChanged(Devices::Off);
  EXPECT_EQ(Words(), (WordList{"starting", "live:cam-a", "switching:cam-a>cam-b", "live:cam-b",
                            "stopping", "off"}));
  // Each change is stamped once from the clock; unchanged views take no time stamp.
  ASSERT_EQ(published.size(), 6u);
  // With six views and a step of 10, view i carries 10*(i+1), from 10 up to 60, so the last stamp
  // and Current() both read 60.
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(published[i].engine_time_us, static_cast<std::int64_t>(10 * (i + 1)));
  }
  EXPECT_EQ(tracker.Current(), published.back());
  EXPECT_EQ(tracker.Current().engine_time_us, 60);
}

// One parameterised case: a name for output and test naming, a sequence of calls that drives the
// fixture's tracker, and the words that sequence must publish.
struct TrackerCase {
  const char* name;
  std::function<void(CameraStateTracker&)> drive;
  WordList words;
};

// gtest uses this overload to print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const TrackerCase& c, std::ostream* os) { *os << c.name; }

class TrackerCases : public Tracker, public ::testing::WithParamInterface<TrackerCase> {};

TEST_P(TrackerCases, PublishesTheseStates) {
  GetParam().drive(tracker);
  EXPECT_EQ(Words(), GetParam().words);
}

namespace {
// Drives the tracker to live on id through the usual four calls; in the cases below it publishes
// "starting" and then "live:" with the id.
void Live(CameraStateTracker& t, const std::string& id) {
  t.DevicesChanged(Devices::Opening);
  t.Opening(id, false);
  t.FirstPicture();
  t.DevicesChanged(Devices::On);
}
}  // namespace

// The last argument names each instance after TrackerCase::name; gtest accepts only letters,
// digits and underscores there, so new case names must keep to those.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrackerCases,
    ::testing::Values(
        TrackerCase{"BusyTwicePublishesOnce",
                    [](CameraStateTracker& t) {
                      // A repeated NoPicture with the same reason publishes nothing the second
                      // time.
                      t.DevicesChanged(Devices::Opening);
                      t.NoPicture(NoCameraReason::Busy);
                      t.NoPicture(NoCameraReason::Busy);
                    },
                    {"starting", "no_camera(busy)"}},
        TrackerCase{"NoneNeverReplacesUnplugged",
                    [](CameraStateTracker& t) {
                      // None is dropped while the reason is Unplugged but does replace Busy, so
                      // only the unplugged reason holds against None.
                      t.DevicesChanged(Devices::Opening);
                      t.NoPicture(NoCameraReason::Unplugged);
                      t.NoPicture(NoCameraReason::None);
                      t.NoPicture(NoCameraReason::Busy);
                      t.NoPicture(NoCameraReason::None);
                    },
                    {"starting", "no_camera(unplugged)", "no_camera(busy)", "no_camera(none)"}},
        TrackerCase{"OpeningTheLiveCameraChangesNothing",
                    [](CameraStateTracker& t) {
                      Live(t, "a");
                      t.Opening("a", true);
                    },
                    {"starting", "live:a"}},
        TrackerCase{"UserPickAfterNoCameraSwitchesFromNothing",
                    [](CameraStateTracker& t) {
                      // The non-user Opening of b after the frozen report keeps no_camera; the
                      // user pick of c publishes switching with an empty from_id because nothing
                      // was live, and c's first picture makes it live.
                      t.DevicesChanged(Devices::Opening);
                      t.Opening("a", false);
                      t.NoPicture(NoCameraReason::Frozen);
                      t.Opening("b", false);  // not a user pick: stays no camera
                      t.Opening("c", true);
                      t.FirstPicture();
                    },
                    {"starting", "no_camera(frozen)", "switching:>c", "live:c"}},
        TrackerCase{"FirstPictureWithoutOpeningChangesNothing",
                    [](CameraStateTracker& t) {
                      // FirstPicture needs an earlier Opening to supply an id; without one the
                      // view stays starting.
                      t.DevicesChanged(Devices::Opening);
                      t.FirstPicture();
                    },
                    {"starting"}},
        TrackerCase{"NoPictureDropsTheLiveCamera",
                    [](CameraStateTracker& t) {
                      // NoPicture publishes no_camera without an id, yet the tracker keeps the
                      // opened id, so the next FirstPicture publishes live:a again.
                      Live(t, "a");
                      t.NoPicture(NoCameraReason::Unplugged);
                      t.FirstPicture();  // the opening id stays: the same camera comes back
                    },
                    {"starting", "live:a", "no_camera(unplugged)", "live:a"}},
        TrackerCase{"LateCallbacksAfterCloseChangeNothing",
                    [](CameraStateTracker& t) {
                      // After Off, Opening, FirstPicture and NoPicture publish nothing until the
                      // devices open again.
                      Live(t, "a");
                      t.DevicesChanged(Devices::Off);
                      t.Opening("b", false);
                      t.FirstPicture();
                      t.NoPicture(NoCameraReason::Busy);
                    },
                    {"starting", "live:a", "off"}},
        TrackerCase{"FailedClearsLikeOff",
                    [](CameraStateTracker& t) {
                      // Failed publishes off just as Off does, and a later Opening starts a fresh
                      // starting view.
                      Live(t, "a");
                      t.DevicesChanged(Devices::Failed);
                      t.DevicesChanged(Devices::Opening);
                    },
                    {"starting", "live:a", "off", "starting"}},
        TrackerCase{"HeldByRecordingShowsStopping",
                    [](CameraStateTracker& t) {
                      // HeldByRecording after Closing leaves the stopping view in place, and On
                      // returns to live:a with the kept id.
                      Live(t, "a");
                      t.DevicesChanged(Devices::Closing);
                      t.DevicesChanged(Devices::HeldByRecording);
                      t.DevicesChanged(Devices::On);
                    },
                    {"starting", "live:a", "stopping", "live:a"}},
        TrackerCase{"CameraClosingWhileOpenGoesBackToStarting",
                    [](CameraStateTracker& t) {
                      // CameraClosing while the devices are still On publishes starting; a
                      // device-state value outside the enum is ignored.
                      Live(t, "a");
                      t.CameraClosing();
                      t.DevicesChanged(static_cast<Devices>(9));  // unknown: nothing changes
                    },
                    {"starting", "live:a", "starting"}}),
    [](const auto& info) { return std::string(info.param.name); });

// CameraStateJson always writes the six keys, with null for an absent reason and for empty ids;
// the live view here has no camera_id and so gets a null one. State 6 and reason 6 lie past the
// known ranges and must throw logic_error with the exact texts below.
TEST(CameraStateJsonTest, WordsNullsAndErrors) {
  CameraStateView live;
  live.state = kStateLive;
  live.engine_time_us = 1234;
  EXPECT_EQ(CameraStateJson(live), json::parse(R"({"state": "live", "reason": null,
      "camera_id": null, "from_id": null, "to_id": null, "engine_time_us": 1234})"));

  CameraStateView noCamera;
  noCamera.state = kStateNoCamera;
  noCamera.reason = NoCameraReason::Unavailable;
  EXPECT_EQ(CameraStateJson(noCamera)["reason"], "unavailable");

  CameraStateView switching;
  switching.state = kStateSwitching;
  switching.from_id = "a";
  switching.to_id = "b";
  const json out = CameraStateJson(switching);
  EXPECT_EQ(out["state"], "switching");
  EXPECT_EQ(out["from_id"], "a");
  EXPECT_EQ(out["to_id"], "b");

  // CameraStateWord maps the indexes 0 to 5 to these words in exactly this order.
  const char* states[] = {"off", "starting", "live", "switching", "no_camera", "stopping"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(CameraStateWord(i), states[i]);

  CameraStateView bad;
  bad.state = 6;
  try {
    CameraStateJson(bad);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unknown camera state");
  }
  bad.state = kStateNoCamera;
  bad.reason = static_cast<NoCameraReason>(6);
  try {
    CameraStateJson(bad);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unknown no-camera reason");
  }
}

TEST(NoCameraReasons, ForOneAttempt) {
  // Only InUse, AccessDenied and Missing get a reason of their own; Delivered, NoFrameWithinWait
  // and OpenFailed all give Frozen, and a value past the enum throws.
  const std::pair<CameraAttemptResult, NoCameraReason> cases[] = {
      {CameraAttemptResult::Delivered, NoCameraReason::Frozen},
      {CameraAttemptResult::InUse, NoCameraReason::Busy},
      {CameraAttemptResult::NoFrameWithinWait, NoCameraReason::Frozen},
      {CameraAttemptResult::AccessDenied, NoCameraReason::Blocked},
      {CameraAttemptResult::Missing, NoCameraReason::Unplugged},
      {CameraAttemptResult::OpenFailed, NoCameraReason::Frozen}};
  for (const auto& [result, reason] : cases) EXPECT_EQ(NoCameraReasonFor(result), reason);
  EXPECT_THROW(NoCameraReasonFor(static_cast<CameraAttemptResult>(6)), std::logic_error);
}

TEST(NoCameraReasons, ForASelection) {
  using R = CameraAttemptResult;
  const CameraInfo a{0, "A", "a", 1, false};
  const CameraInfo b{1, "B", "b", 2, false};
  // Every attempt in a built report is against camera a while both a and b are listed; denied sets
  // the report-wide access flag.
  auto report = [&](std::vector<R> results, bool denied = false) {
    CameraSelectionReport r;
    r.cameras = {a, b};
    r.access_denied = denied;
    for (R result : results) r.attempts.push_back({a, result});
    return r;
  };
  struct Case {
    const char* name;
    CameraSelectionReport report;
    std::string saved;
    NoCameraReason reason;
  };
  // The cases fix a priority: access denied (flag or any attempt) gives Blocked, then any InUse
  // gives Busy, then a saved id missing from the listed cameras gives Unplugged, then no attempts
  // gives None, then any Missing gives Unplugged, else Frozen. An empty saved id skips the listing
  // check, and a listed saved id with no attempts still yields None.
  const Case cases[] = {
      {"access denied flag", report({}, true), "", NoCameraReason::Blocked},
      {"denied attempt beats in use", report({R::InUse, R::AccessDenied}), "", NoCameraReason::Blocked},
      {"in use beats a missing saved camera", report({R::Missing, R::InUse}), "gone", NoCameraReason::Busy},
      {"saved camera not listed", report({R::OpenFailed}), "gone", NoCameraReason::Unplugged},
      {"saved camera listed, no attempts", report({}), "b", NoCameraReason::None},
      {"no attempts", report({}), "", NoCameraReason::None},
      {"missing attempt", report({R::OpenFailed, R::Missing}), "", NoCameraReason::Unplugged},
      {"otherwise frozen", report({R::NoFrameWithinWait, R::OpenFailed}), "a", NoCameraReason::Frozen},
  };
  for (const auto& c : cases) EXPECT_EQ(NoCameraReasonFor(c.report, c.saved), c.reason) << c.name;

  try {
    // The unknown result comes after an InUse attempt and must still throw, so the scan is not cut
    // short once Busy is known.
    NoCameraReasonFor(report({R::InUse, static_cast<R>(7)}), "");
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unknown camera attempt result");
  }
}

// Pins the return code for each permission case; a value outside the enum returns the same 0 as
// Granted with true.
TEST(DecideCameraInitTest, Table) {
  EXPECT_EQ(DecideCameraInit(CameraPermission::Denied, true), 8);
  EXPECT_EQ(DecideCameraInit(CameraPermission::TimedOut, false), 8);
  EXPECT_EQ(DecideCameraInit(CameraPermission::Granted, true), 0);
  EXPECT_EQ(DecideCameraInit(CameraPermission::Granted, false), 1);
  EXPECT_EQ(DecideCameraInit(static_cast<CameraPermission>(5), false), 0);
}
