// Camera fallback reporting: outage reasons, records, the detail object and bounded lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/CameraFallbackReporter.h"
#include "telemetry/PerformanceObservation.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;

namespace {

using namespace pexon::telemetry;
using pexon::camera::CameraAttempt;
using pexon::camera::CameraAttemptResult;
using pexon::camera::CameraSelectionReport;
using pexon::camera::CameraSelectionTrigger;
using pexon::camera::SavedCameraLookup;

// Builds a camera whose display name and unique id both carry `id`. The record test below expects
// transports 2 and 1 to appear as usb and built_in.
CameraInfo Camera(std::int32_t transport, std::string id) {
  CameraInfo c;
  c.name = "Studio Cam " + id;
  c.unique_id = std::move(id);
  c.transport = transport;
  return c;
}

// Baseline report for a hotplug selection in which the saved camera was found by id and both
// cameras were tried once and failed. The first failed as in use, the second with no frame within
// the wait. The 1234 ms and 900 ms reappear as the record's duration and first_frame_wait_ms.
CameraSelectionReport TwoFailedAttempts() {
  CameraSelectionReport r;
  r.trigger = CameraSelectionTrigger::Hotplug;
  r.cameras = {Camera(2, "usb-1"), Camera(1, "built-in-1")};
  r.attempts = {{r.cameras[0], CameraAttemptResult::InUse}, {r.cameras[1], CameraAttemptResult::NoFrameWithinWait}};
  r.saved_camera = SavedCameraLookup::FoundById;
  r.selection_ms = 1234;
  r.first_frame_wait_ms = 900;
  return r;
}

// Runs the record through the routine observation contract as a submitted observation, with
// `start` choosing start or terminal checking. If parsing throws, the record is printed.
void ExpectContractAccepts(const nlohmann::json& record, bool start) {
  EXPECT_NO_THROW(contract::ParseRoutineObservation(record, start, contract::ObservationOrigin::Submitted))
      << record.dump();
}

// The cases are ordered by precedence. A stall beats denied access, which beats a missing saved
// camera. With none of those and no attempts the reason is no_camera; otherwise it is the first
// attempt's result, here in_use. Each case starts from the baseline report and changes only its
// own fields.
TEST(CameraFallbackReasonTest, DecidedInOrder) {
  struct Case {
    const char* name;
    bool stalled;
    bool accessDenied;
    SavedCameraLookup saved;
    bool attempts;
    const char* reason;
  };
  const Case cases[] = {
      {"stalled wins", true, true, SavedCameraLookup::Missing, true, "stalled"},
      {"access denied before the first attempt", false, true, SavedCameraLookup::Missing, true, "access_denied"},
      {"saved camera missing", false, false, SavedCameraLookup::Missing, true, "missing"},
      {"no attempts", false, false, SavedCameraLookup::None, false, "no_camera"},
      {"first attempt's result", false, false, SavedCameraLookup::FoundById, true, "in_use"},
  };
  for (const Case& c : cases) {
    CameraSelectionReport r = TwoFailedAttempts();
    r.access_denied = c.accessDenied;
    r.saved_camera = c.saved;
    if (!c.attempts) r.attempts.clear();
    EXPECT_EQ(CameraFallbackReason(r, c.stalled), c.reason) << c.name;
  }
}

// The shown record carries a failure outcome, the selection time as its duration, counts as
// metrics and each list as a comma-joined dimension. The detail lists each attempt with its result
// and a hash of the camera's unique id. The last two checks show that neither the camera name nor
// the raw unique id appears anywhere in the detail.
TEST(CameraFallbackRecordTest, SelectionFailureRecordAndDetail) {
  const CameraSelectionReport r = TwoFailedAttempts();
  const nlohmann::json shown = CameraFallbackShown(r, false, "standin", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(shown["outcome"], "failure");
  EXPECT_EQ(shown["duration_ms"], 1234);
  EXPECT_EQ(shown["metrics"], (nlohmann::json{{"cameras_count", 2}, {"first_frame_wait_ms", 900}, {"attempts_count", 2}}));
  EXPECT_EQ(shown["dimensions"]["cameras"], "usb,built_in");
  EXPECT_EQ(shown["dimensions"]["attempts"], "in_use,no_frame_within_wait");
  EXPECT_EQ(shown["dimensions"]["trigger"], "hotplug");
  EXPECT_EQ(shown["dimensions"]["saved_camera"], "found_by_id");
  ExpectContractAccepts(shown, false);

  const nlohmann::json detail = CameraFallbackDetail(r, false, "standin");
  ASSERT_EQ(detail["attempts"].size(), 2u);
  EXPECT_EQ(detail["attempts"][1]["result"], "no_frame_within_wait");
  EXPECT_EQ(detail["attempts"][0]["id_hash"], CameraIdHash("usb-1"));
  EXPECT_EQ(detail["selection_ms"], 1234);
  // Names and unique ids never leave the engine.
  EXPECT_EQ(detail.dump().find("Studio Cam"), std::string::npos);
  EXPECT_EQ(detail.dump().find("usb-1"), std::string::npos);
}

// The report still holds two attempts, yet for a stall the shown record keeps the reason, drops
// the duration and the attempt and trigger dimensions, and reports zero attempts. The detail has
// an empty attempt list and no selection time.
TEST(CameraFallbackRecordTest, StalledOutageLeavesOutTheSelection) {
  const CameraSelectionReport r = TwoFailedAttempts();
  const nlohmann::json shown = CameraFallbackShown(r, true, "standin", "0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(shown.contains("duration_ms"));
  EXPECT_EQ(shown["metrics"]["attempts_count"], 0);
  EXPECT_FALSE(shown["dimensions"].contains("attempts"));
  EXPECT_FALSE(shown["dimensions"].contains("trigger"));
  EXPECT_EQ(shown["dimensions"]["reason"], "stalled");
  ExpectContractAccepts(shown, false);
  const nlohmann::json detail = CameraFallbackDetail(r, true, "standin");
  EXPECT_EQ(detail["attempts"], nlohmann::json::array());
  EXPECT_FALSE(detail.contains("selection_ms"));
}

// The recovery time fills both duration_ms and time_to_recover_ms. The terminal record and the
// start record from CameraRecoveredStart each pass the contract under their own start flag.
TEST(CameraFallbackRecordTest, RecoveryRecord) {
  const nlohmann::json rec = CameraRecovered("0123456789abcdef0123456789abcdef", 4200, 2, CameraSelectionTrigger::AutoRetry, "standin");
  EXPECT_EQ(rec["duration_ms"], 4200);
  EXPECT_EQ(rec["metrics"], (nlohmann::json{{"time_to_recover_ms", 4200}, {"retries_count", 2}}));
  EXPECT_EQ(rec["dimensions"]["trigger"], "auto_retry");
  ExpectContractAccepts(rec, false);
  ExpectContractAccepts(CameraRecoveredStart("0123456789abcdef0123456789abcdef", "standin"), true);
}

TEST(CameraFallbackRecordTest, IdHashIsTwelveHexDigitsOfSha256) {
  // SHA-256("abc") begins ba7816bf8f01.
  EXPECT_EQ(CameraIdHash("abc"), "ba7816bf8f01");
  // Even an empty id hashes to the full twelve characters.
  EXPECT_EQ(CameraIdHash("").size(), 12u);
}

// The expected values show items kept only while they and the +N suffix fit within 128 characters.
// Forty ten-character items keep eleven (110 characters plus 10 commas = 120), then add ,+29 for
// 124. A single 200-character item never fits, so only +1 remains. An empty list reads none, and
// duplicates are kept.
TEST(BoundedListTest, KeepsWithin128Characters) {
  using camera_fallback_detail::BoundedList;
  EXPECT_EQ(BoundedList({}), "none");
  EXPECT_EQ(BoundedList({"usb", "usb", "usb"}), "usb,usb,usb");
  const std::vector<std::string> forty(40, "abcdefghij");
  const std::string bounded = BoundedList(forty);
  EXPECT_EQ(bounded.size(), 124u);
  EXPECT_EQ(bounded.substr(bounded.size() - 4), ",+29");
  EXPECT_EQ(BoundedList({std::string(200, 'x')}), "+1");
}

// With no camera backend, Began opens no outage and logs a single info line, and the later Ended
// and Abandoned calls add nothing to the log.
TEST(CameraFallbackReporterTest, AnEngineWithoutCameraReportsNothing) {
  LogCapture log("camera");
  CameraFallbackReporter reporter([] { return std::string("off"); });
  CameraSelectionReport r;
  r.no_camera_backend = true;
  reporter.Began(r, false);
  EXPECT_TRUE(reporter.OutageId().empty());
  reporter.Ended(100, 0, CameraSelectionTrigger::Launch);
  reporter.Abandoned(100);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"info|camera_fallback_shown not reported: this engine has no camera"});
}

// Began opens an outage with a 32-character id and logs a warning whose JSON gives the first
// attempt's reason. Ended clears the id and logs one camera_recovered line. A second Ended with no
// outage open must not log another, which the count of recovered lines checks.
TEST(CameraFallbackReporterTest, AnOutageOpensOnceAndClosesOnRecovery) {
  LogCapture log("camera");
  CameraFallbackReporter reporter([] { return std::string("standin"); });
  reporter.Began(TwoFailedAttempts(), false);
  const std::string outage = reporter.OutageId();
  ASSERT_EQ(outage.size(), 32u);
  reporter.Ended(4200, 2, CameraSelectionTrigger::AutoRetry);
  EXPECT_TRUE(reporter.OutageId().empty());
  reporter.Ended(10, 0, CameraSelectionTrigger::AutoRetry);  // nothing open: nothing reported

  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("warning|camera_fallback_shown outage=" + outage + " {", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\"reason\":\"in_use\""), std::string::npos);
  int recovered = 0;
  for (const auto& line : lines) recovered += line.rfind("info|camera_recovered {", 0) == 0;
  EXPECT_EQ(recovered, 1);
}

}  // namespace
