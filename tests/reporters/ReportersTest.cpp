// The four failure reporters over recording destinations.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>

#include "platform/clock/Clock.h"
#include "telemetry/CameraGpuFallbackReporter.h"
#include "telemetry/CameraKeyingFailureReporter.h"
#include "telemetry/PersonMatteFailureReporter.h"
#include "telemetry/PictureLossReporter.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using namespace pexon::telemetry;
using nlohmann::json;

namespace {

// True only for a string of exactly 32 lowercase hex digits; regex_match must cover the whole
// text, so an uppercase or longer id fails. The tests check ids this way because the reporters
// generate them and no fixed value can be expected.
bool IsOperationId(const json& value) {
  return value.is_string() && std::regex_match(value.get<std::string>(), std::regex("[0-9a-f]{32}"));
}

// The JSON of "<prefix>{...}" lines.
std::vector<json> SentLines(const LogCapture& log, const std::string& prefix) {
  std::vector<json> records;
  for (const auto& line : log.Lines()) {
    // rfind(prefix, 0) can only match at position 0, so this is a starts-with test. The remainder
    // after the prefix must be valid JSON, or json::parse throws and the test fails.
    if (line.rfind(prefix, 0) == 0) records.push_back(json::parse(line.substr(prefix.size())));
  }
  return records;
}

// The journal destinations hand over a start and a terminal record together, so entry 2k is the
// start and entry 2k+1 the terminal of the k-th report that was sent.
struct Journal {
  std::vector<json> records;  // in hand-out order
};

struct Warnings {
  std::vector<SentryWarning> sent;
};

// Steady time starts at 1000 s and moves only through SleepUs or a direct change to `now`, so any
// duration a reporter measures comes from the test's own steps. NowUs is fixed at 0, and both
// waits return false at once without calling their predicate.
class TestClock : public pexon::platform::Clock {
 public:
  std::int64_t NowUs() const override { return 0; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return now; }
  void SleepUs(std::int64_t us) override { now += std::chrono::microseconds(us); }
  bool WaitForEvent(std::int64_t, const std::function<bool(std::int64_t)>&) override { return false; }
  bool PollFor(std::chrono::milliseconds, const std::function<bool()>&) override { return false; }
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

using Fields = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// --- camera GPU fallback -------------------------------------------------------------------------

class GpuFallbackTest : public testing::Test {
 protected:
  // Both lambdas capture `this`, so a reporter made here must not outlive the fixture whose
  // collectors it fills.
  CameraGpuFallbackReporter Make(CameraGpuFallbackReporter::Engine engine) {
    CameraGpuFallbackReporter::Destinations d;
    d.journal = [this](const json& start, const json& terminal) {
      journal.records.push_back(start);
      journal.records.push_back(terminal);
    };
    d.sentry = [this](const SentryWarning& w) { warnings.sent.push_back(w); };
    return CameraGpuFallbackReporter(std::move(d), std::move(engine));
  }
  // Every engine member is set, so none of the "unknown" substitutions seen in
  // MissingEngineTextsAndUnknownReason appear in these reports.
  static CameraGpuFallbackReporter::Engine FullEngine() {
    CameraGpuFallbackReporter::Engine e;
    e.gpu_name = "Pexon Soft GPU";
    e.gpu_driver = "soft 1.0";
    e.camera_backend = [] { return std::string("v4l2"); };
    e.camera_format = [] { return std::string("MJPG 1280x720"); };
    return e;
  }

  // The tests read the captured lines back as "level|message" text.
  LogCapture log{"camera"};
  Journal journal;
  Warnings warnings;
};

TEST_F(GpuFallbackTest, OneReportPerStageReasonAndDecoder) {
  auto reporter = Make(FullEngine());
  // Reports are deduplicated on stage, reason and decoder. This first report is sent and its exact
  // repeat is dropped. The other decoder and the other reason are both new, and the last repeat is
  // dropped, so three reports go out.
  const CameraGpuFallback first{GpuFallbackStage::Decode, GpuFallbackReason::OpenFailed, "nvjpeg", 0, "no device"};
  reporter.Report(first);
  reporter.Report(first);
  CameraGpuFallback otherDecoder = first;
  otherDecoder.gpu_decoder = "vaapi";
  reporter.Report(otherDecoder);
  CameraGpuFallback otherReason = first;
  otherReason.reason = GpuFallbackReason::NoPicture;
  otherReason.gpu_pictures_count = 42;
  reporter.Report(otherReason);
  reporter.Report(otherReason);

  // Three sent reports, each giving a start and a terminal record, make six journal entries.
  ASSERT_EQ(journal.records.size(), 6u);
  ASSERT_EQ(warnings.sent.size(), 3u);
  const auto lines = SentLines(log, "info|camera_gpu_fallback sent: ");
  ASSERT_EQ(lines.size(), 3u);

  // Entries 4 and 5 belong to the third sent report, otherReason, which is why no_picture and 42
  // appear below.
  const json& start = journal.records[4];
  const json& terminal = journal.records[5];
  // The start record carries only the measurement name and the id it shares with its terminal
  // record.
  EXPECT_EQ(start, json({{"measurement", "camera_gpu_fallback"}, {"operation_id", terminal["operation_id"]}}));
  EXPECT_TRUE(IsOperationId(terminal["operation_id"]));
  // The journal dimensions carry stage, reason, decoder, backend and GPU name. The why text,
  // driver and camera format go only into the Sentry extras below.
  EXPECT_EQ(terminal, json({{"measurement", "camera_gpu_fallback"},
                            {"operation_id", terminal["operation_id"]},
                            {"outcome", "failure"},
                            {"metrics", {{"gpu_pictures_count", 42}}},
                            {"dimensions",
                             {{"stage", "decode"},
                              {"reason", "no_picture"},
                              {"gpu_decoder", "nvjpeg"},
                              {"camera_backend", "v4l2"},
                              {"gpu_name", "Pexon Soft GPU"}}}}));
  // A fallback is reported as a single point, so no duration is recorded.
  EXPECT_FALSE(terminal.contains("duration_ms"));
  // The logged "sent" line is the terminal record itself, not a summary of it.
  EXPECT_EQ(lines[2], terminal);

  const SentryWarning& w = warnings.sent[2];
  // The message is the measurement name followed by stage, reason and decoder, separated by
  // spaces.
  EXPECT_EQ(w.message, "camera_gpu_fallback: decode no_picture nvjpeg");
  // The fields are compared as an ordered vector, so their order is part of what is checked;
  // gpu_name is not among them.
  EXPECT_EQ(w.fields, (Fields{{"stage", "decode"}, {"reason", "no_picture"}, {"gpu_decoder", "nvjpeg"},
                              {"camera_backend", "v4l2"}}));
  // The extras nest under the measurement name and repeat the operation id, which ties the Sentry
  // warning to its journal records.
  EXPECT_EQ(w.extras, json({{"camera_gpu_fallback",
                             {{"stage", "decode"},
                              {"reason", "no_picture"},
                              {"gpu_decoder", "nvjpeg"},
                              {"why", "no device"},
                              {"gpu_pictures_count", 42},
                              {"gpu_name", "Pexon Soft GPU"},
                              {"gpu_driver", "soft 1.0"},
                              {"camera_backend", "v4l2"},
                              {"camera_format", "MJPG 1280x720"},
                              {"operation_id", terminal["operation_id"]}}}}));
  // Each report has an id of its own.
  EXPECT_NE(journal.records[1]["operation_id"], journal.records[3]["operation_id"]);
}

TEST_F(GpuFallbackTest, RemovedDeviceIsReportedOnceAndEndsReporting) {
  auto engine = FullEngine();
  // The callable reads `removal` by reference, so each Report sees the value the test holds at
  // that moment.
  std::int32_t removal = static_cast<std::int32_t>(0x887A0005u);
  engine.device_removed_reason = [&removal] { return removal; };
  auto reporter = Make(std::move(engine));
  // A nonzero removal code overrides the given OpenFailed, and the report goes out with the reason
  // device_removed.
  reporter.Report({GpuFallbackStage::Decode, GpuFallbackReason::OpenFailed, "nvjpeg", 3, ""});
  // Resetting the code to 0 does not reopen reporting. The two later reports have keys never seen
  // before, yet neither is sent.
  removal = 0;
  reporter.Report({GpuFallbackStage::Decode, GpuFallbackReason::NoPicture, "vaapi", 0, ""});
  reporter.Report({GpuFallbackStage::Decode, GpuFallbackReason::DecoderError, "other", 0, ""});

  ASSERT_EQ(warnings.sent.size(), 1u);
  EXPECT_EQ(warnings.sent[0].message, "camera_gpu_fallback: decode device_removed nvjpeg");
  // The signed code is shown as "0x" followed by the eight uppercase hex digits of its bits, even
  // though the int32 value is negative.
  EXPECT_EQ(warnings.sent[0].extras["camera_gpu_fallback"]["device_removed_reason"], "0x887A0005");
  EXPECT_EQ(journal.records[1]["dimensions"]["reason"], "device_removed");
}

TEST_F(GpuFallbackTest, MissingEngineTextsAndUnknownReason) {
  // With no driver and no callables, those details come out as "unknown". With no
  // device_removed_reason callable, no removal code is read at all.
  CameraGpuFallbackReporter::Engine engine;  // gpu name "none", no driver, no callables
  auto reporter = Make(std::move(engine));
  // Reason 7 is outside the enum, and the reporter names it decoder_error both in the detail and
  // in the message.
  reporter.Report({GpuFallbackStage::Decode, static_cast<GpuFallbackReason>(7), "nvjpeg", 0, ""});
  ASSERT_EQ(warnings.sent.size(), 1u);
  const json& detail = warnings.sent[0].extras["camera_gpu_fallback"];
  EXPECT_EQ(detail["reason"], "decoder_error");
  EXPECT_EQ(detail["gpu_driver"], "unknown");
  EXPECT_EQ(detail["camera_format"], "unknown");
  EXPECT_EQ(detail["camera_backend"], "unknown");
  EXPECT_EQ(detail["gpu_name"], "none");
  EXPECT_FALSE(detail.contains("device_removed_reason"));
  EXPECT_EQ(journal.records[1]["dimensions"]["camera_backend"], "unknown");
  EXPECT_EQ(warnings.sent[0].message, "camera_gpu_fallback: decode decoder_error nvjpeg");
}

TEST_F(GpuFallbackTest, WithoutDestinationsTheLineIsStillWritten) {
  // Both destination callables are empty here. Report still deduplicates and logs, so the two
  // identical reports give one line.
  CameraGpuFallbackReporter reporter({}, {});
  reporter.Report({GpuFallbackStage::Decode, GpuFallbackReason::OpenFailed, "nvjpeg", 0, ""});
  reporter.Report({GpuFallbackStage::Decode, GpuFallbackReason::OpenFailed, "nvjpeg", 0, ""});
  EXPECT_EQ(SentLines(log, "info|camera_gpu_fallback sent: ").size(), 1u);
}

// --- person matte --------------------------------------------------------------------------------

TEST(PersonMatteFailureReporter, OneReportPerReasonAndRuntime) {
  LogCapture log("chroma");
  Journal journal;
  Warnings warnings;
  PersonMatteFailureReporter::Destinations d;
  // The same pairing as Journal: each sent report adds a start record and then its terminal
  // record.
  d.journal = [&](const json& start, const json& terminal) {
    journal.records.push_back(start);
    journal.records.push_back(terminal);
  };
  d.sentry = [&](const SentryWarning& w) { warnings.sent.push_back(w); };
  // The driver text is passed empty; it appears as "unknown" in the extras below.
  PersonMatteFailureReporter reporter(std::move(d), "Pexon Soft GPU", "");

  // Deduplication here is on reason and runtime. The repeat below is dropped, while the "cpu"
  // runtime and the out-of-range reason are each new, giving three reports.
  const PersonMatteFailure unsupported{PersonMatteFailureReason::Unsupported, "none", "needs Apple silicon"};
  reporter.Report(unsupported);
  reporter.Report(unsupported);
  reporter.Report({PersonMatteFailureReason::Unsupported, "cpu", "x"});
  reporter.Report({static_cast<PersonMatteFailureReason>(9), "none", "y"});

  ASSERT_EQ(journal.records.size(), 6u);
  ASSERT_EQ(warnings.sent.size(), 3u);
  EXPECT_EQ(SentLines(log, "info|person_matte_unavailable sent: ").size(), 3u);
  const json& terminal = journal.records[1];
  EXPECT_EQ(journal.records[0], json({{"measurement", "person_matte_unavailable"}, {"operation_id", terminal["operation_id"]}}));
  // The metrics member is present as an empty object rather than being left out.
  EXPECT_EQ(terminal, json({{"measurement", "person_matte_unavailable"},
                            {"operation_id", terminal["operation_id"]},
                            {"outcome", "failure"},
                            {"metrics", json::object()},
                            {"dimensions", {{"reason", "unsupported"}, {"runtime", "none"}, {"gpu_name", "Pexon Soft GPU"}}}}));
  EXPECT_EQ(warnings.sent[0].message, "person_matte_unavailable: unsupported none");
  EXPECT_EQ(warnings.sent[0].fields, (Fields{{"reason", "unsupported"}, {"runtime", "none"}}));
  EXPECT_EQ(warnings.sent[0].extras,
            json({{"person_matte_unavailable",
                   {{"reason", "unsupported"},
                    {"runtime", "none"},
                    {"why", "needs Apple silicon"},
                    {"gpu_name", "Pexon Soft GPU"},
                    {"gpu_driver", "unknown"},
                    {"operation_id", terminal["operation_id"]}}}}));
  // Entry 5 is the terminal record of the third report, in which reason 9 is named load_failed.
  EXPECT_EQ(journal.records[5]["dimensions"]["reason"], "load_failed");
  EXPECT_EQ(warnings.sent[2].message, "person_matte_unavailable: load_failed none");
}

// --- picture loss --------------------------------------------------------------------------------

TEST(PictureLossReporter, CountsPerOutputAndReason) {
  LogCapture log("frame");
  Warnings warnings;
  PictureLossReporter reporter("Pexon Soft GPU", [&](const SentryWarning& w) { warnings.sent.push_back(w); });
  // The 121 losses for one output and reason are logged at counts 1, 61 and 121, that is, every
  // 60th loss after the first. The Sentry warning goes out only for the first.
  for (int i = 0; i < 121; ++i) reporter.Report({PictureLossOutput::VirtualCamera, "camera_busy"});
  reporter.Report({PictureLossOutput::Recording, "camera_busy"});
  // Output 5 is outside the enum, and it adds neither a log line nor a warning: the expected lines
  // below end with the recording entry.
  reporter.Report({static_cast<PictureLossOutput>(5), "camera_busy"});

  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"warning|picture_lost: virtual_camera camera_busy 1 lost so far",
                                                   "warning|picture_lost: virtual_camera camera_busy 61 lost so far",
                                                   "warning|picture_lost: virtual_camera camera_busy 121 lost so far",
                                                   "warning|picture_lost: recording camera_busy 1 lost so far"}));
  ASSERT_EQ(warnings.sent.size(), 2u);
  EXPECT_EQ(warnings.sent[0].message, "picture_lost: virtual_camera camera_busy");
  // Unlike the other reporters, this one puts gpu_name among the fields. Neither the fields nor
  // the extras carry the loss count.
  EXPECT_EQ(warnings.sent[0].fields,
            (Fields{{"output", "virtual_camera"}, {"reason", "camera_busy"}, {"gpu_name", "Pexon Soft GPU"}}));
  EXPECT_EQ(warnings.sent[0].extras,
            json({{"picture_lost", {{"output", "virtual_camera"}, {"reason", "camera_busy"}, {"gpu_name", "Pexon Soft GPU"}}}}));
  EXPECT_EQ(warnings.sent[1].message, "picture_lost: recording camera_busy");
}

TEST(PictureLossReporter, CountsWithoutACrashReportDestination) {
  LogCapture log("frame");
  PictureLossReporter reporter("gpu", {});
  // Losses 1 and 61 each log a line, so counting goes on without a Sentry destination.
  for (int i = 0; i < 61; ++i) reporter.Report({PictureLossOutput::VirtualCamera, "write_failed"});
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines().back(), "warning|picture_lost: virtual_camera write_failed 61 lost so far");
}

// --- camera keying -------------------------------------------------------------------------------

class KeyingTest : public testing::Test {
 protected:
  // Keying takes three single-record destinations instead of a paired journal. Passing false
  // leaves all three empty. The clock is passed by pointer, so the fixture's clock must outlive
  // the reporter.
  CameraKeyingFailureReporter Make(bool withDestinations = true) {
    CameraKeyingFailureReporter::Destinations d;
    if (withDestinations) {
      d.start = [this](const json& r) { starts.push_back(r); };
      d.finish = [this](const json& r) { finishes.push_back(r); };
      d.sentry = [this](const SentryWarning& w) { warnings.sent.push_back(w); };
    }
    return CameraKeyingFailureReporter(std::move(d), {"Pexon Soft GPU", "", &clock});
  }
  static CameraKeyingFailure Threw() {
    // The width and height of 1280 and 720 become the "1280x720" picture_size dimension.
    return {CameraKeyingFailureReason::KeyerThrew, "kit", 1280, 720, "cpu", "keyer exception"};
  }

  LogCapture log{"frame"};
  TestClock clock;
  std::vector<json> starts;
  std::vector<json> finishes;
  Warnings warnings;
};

TEST_F(KeyingTest, RepeatedFailureReportsOnceAndOpensOneEpisode) {
  auto reporter = Make();
  // The first failure sends one report and also opens a recovery episode, which emits only its
  // start record. The four repeats add nothing, which gives two starts, one finish and one
  // warning.
  for (int i = 0; i < 5; ++i) reporter.Failed(Threw());

  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(finishes.size(), 1u);
  ASSERT_EQ(warnings.sent.size(), 1u);
  const json id = finishes[0]["operation_id"];
  EXPECT_TRUE(IsOperationId(id));
  EXPECT_EQ(starts[0], json({{"measurement", "camera_keying_failed"}, {"operation_id", id}}));
  EXPECT_EQ(finishes[0], json({{"measurement", "camera_keying_failed"},
                               {"operation_id", id},
                               {"outcome", "failure"},
                               {"metrics", json::object()},
                               {"dimensions",
                                {{"reason", "keyer_threw"},
                                 {"green_screen", "kit"},
                                 {"picture_size", "1280x720"},
                                 {"camera_canvas", "cpu"},
                                 {"gpu_name", "Pexon Soft GPU"}}}}));
  // The recovery start reuses the failure's operation id and keeps only the reason and the green
  // screen as dimensions.
  EXPECT_EQ(starts[1], json({{"measurement", "camera_keying_recovered"},
                             {"operation_id", id},
                             {"dimensions", {{"reason", "keyer_threw"}, {"green_screen", "kit"}}}}));
  EXPECT_EQ(warnings.sent[0].message, "camera_keying_failed: keyer_threw kit");
  EXPECT_EQ(warnings.sent[0].fields, (Fields{{"reason", "keyer_threw"}, {"green_screen", "kit"},
                                             {"picture_size", "1280x720"}, {"camera_canvas", "cpu"}}));
  EXPECT_EQ(warnings.sent[0].extras, json({{"camera_keying_failed",
                                            {{"reason", "keyer_threw"},
                                             {"green_screen", "kit"},
                                             {"picture_size", "1280x720"},
                                             {"camera_canvas", "cpu"},
                                             {"why", "keyer exception"},
                                             {"gpu_name", "Pexon Soft GPU"},
                                             {"gpu_driver", "unknown"},
                                             {"operation_id", id}}}}));
  EXPECT_EQ(SentLines(log, "info|camera_keying_failed sent: "), std::vector<json>{finishes[0]});
}

TEST_F(KeyingTest, EpisodeEndsWithTheFirstFailuresIdentity) {
  struct Case {
    bool keyed;
    const char* outcome;
    json metrics;
  };
  // A successful recovery adds time_to_recover_ms as a metric, while a cancelled one (NotAsked)
  // has empty metrics.
  const Case cases[] = {{true, "success", {{"time_to_recover_ms", 2500}}}, {false, "cancelled", json::object()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    starts.clear();
    finishes.clear();
    auto reporter = Make();
    reporter.Failed(Threw());
    // The clock keeps running from the previous case, but only the differences between steps
    // matter.
    clock.now += std::chrono::milliseconds(1000);
    CameraKeyingFailure other = Threw();
    other.reason = CameraKeyingFailureReason::KeyerFailed;
    // The second failure has a different reason, so it gets its own report, but it does not open a
    // second episode.
    reporter.Failed(other);  // second record and warning, same episode
    // 1000 ms plus 1500.9 ms gives 2500.9 ms since the first failure, which the reporter records
    // as 2500 in both duration_ms and the metric.
    clock.now += std::chrono::microseconds(1'500'900);
    if (c.keyed) reporter.KeyedAgain();
    else reporter.NotAsked();

    ASSERT_EQ(starts.size(), 3u);  // two failure starts, one recovery start
    ASSERT_EQ(finishes.size(), 3u);
    const json& recovery = finishes[2];
    // The recovery keeps the first failure's id and its keyer_threw reason, not the later
    // keyer_failed.
    EXPECT_EQ(recovery, json({{"measurement", "camera_keying_recovered"},
                              {"operation_id", finishes[0]["operation_id"]},
                              {"outcome", c.outcome},
                              {"duration_ms", 2500},
                              {"metrics", c.metrics},
                              {"dimensions", {{"reason", "keyer_threw"}, {"green_screen", "kit"}}}}));
    EXPECT_NE(finishes[1]["operation_id"], finishes[0]["operation_id"]);
    // Nothing is open any more.
    reporter.KeyedAgain();
    reporter.NotAsked();
    // Once the episode is closed, neither call produces another record.
    EXPECT_EQ(finishes.size(), 3u);
  }
  EXPECT_EQ(SentLines(log, "info|camera_keying_recovered sent: ").size(), 2u);
}

TEST_F(KeyingTest, AfterRecoveryOnlyANewKeyOpensAnEpisode) {
  auto reporter = Make();
  // KeyedAgain without an open episode emits nothing.
  reporter.KeyedAgain();  // no episode: nothing
  EXPECT_TRUE(finishes.empty());
  reporter.Failed(Threw());
  reporter.KeyedAgain();
  // After the recovery, a repeat of an already reported failure produces no record and no episode:
  // the starts stay at 2.
  reporter.Failed(Threw());
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_EQ(finishes.size(), 2u);

  CameraKeyingFailure virtualScreen = Threw();
  virtualScreen.green_screen = "virtual";
  // The new green screen makes the key new. Reason 7 is outside the enum and is named
  // keyer_failed. This failure sends a report and opens an episode, so starts[3] is the recovery
  // start.
  virtualScreen.reason = static_cast<CameraKeyingFailureReason>(7);
  reporter.Failed(virtualScreen);
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[3]["measurement"], "camera_keying_recovered");
  EXPECT_EQ(starts[3]["dimensions"], json({{"reason", "keyer_failed"}, {"green_screen", "virtual"}}));
  EXPECT_EQ(warnings.sent.size(), 2u);
}

TEST_F(KeyingTest, WithoutDestinationsTheEpisodeStillRuns) {
  auto reporter = Make(false);
  // Even with every destination empty, the failure and the recovery each write their "sent" line.
  reporter.Failed(Threw());
  reporter.NotAsked();
  EXPECT_EQ(SentLines(log, "info|camera_keying_failed sent: ").size(), 1u);
  EXPECT_EQ(SentLines(log, "info|camera_keying_recovered sent: ").size(), 1u);
}

TEST(CameraKeyingFailureReporter, NeedsAClock) {
  try {
    // A null clock makes the constructor throw std::invalid_argument. If it returns normally, FAIL
    // marks the test failed.
    CameraKeyingFailureReporter reporter({}, {"gpu", "", nullptr});
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CameraKeyingFailureReporter needs a clock");
  }
}
