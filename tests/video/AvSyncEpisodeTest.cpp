// A/V-sync episodes: when a drift or starving sound is confirmed, reported once, and re-armed;
// and the report as the crash-reporting service receives it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "crash/HttpListener.h"
#include "VideoTestSupport.h"
#include "composite/AvSyncObserver.h"
#include "error/SentryInit.h"
#include "support/EngineProcess.h"
#include "telemetry/AvSyncEpisode.h"
#include "video/VideoSource.h"

using pexon::telemetry::AvSyncEpisode;
using pexon::telemetry::AvSyncProblem;
using pexon::telemetry::AvSyncReading;

namespace {

// Readings are 100 ms apart from 1000 ms on, so index 20 lies at 3000 ms, 2000 ms after index 0.
AvSyncReading At(int index, double driftMs, uint64_t underflow = 0) {
  AvSyncReading r;
  r.timeMs = 1000.0 + index * 100.0;
  r.driftMs = driftMs;
  r.underflowCount = underflow;
  return r;
}

// Feeds readings index first..last-1; returns the indexes that reported.
std::vector<int> Feed(AvSyncEpisode& e, int first, int last, double drift, bool risingUnderflow = false,
                      uint32_t generation = 1) {
  std::vector<int> reports;
  for (int i = first; i < last; ++i) {
    // With risingUnderflow the count equals the index and so grows by one per reading; otherwise
    // it stays 0.
    if (e.Sample(At(i, drift, risingUnderflow ? uint64_t(i) : 0), generation)) reports.push_back(i);
  }
  return reports;
}

}  // namespace

TEST(AvSyncEpisode, ASustainedDriftIsReportedOnceAtTheTwentyFirstReading) {
  AvSyncEpisode e;
  std::optional<AvSyncProblem> first;
  int at = -1;
  for (int i = 0; i < 100; ++i) {
    // A constant 200 ms drift on every reading.
    auto p = e.Sample(At(i, 200), 1);
    // The comma operator sets both `first` and `at` on the first report; any later report fails
    // the else branch.
    if (p && !first) first = p, at = i;
    else EXPECT_FALSE(p) << i;
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(at, 20);  // 2 000 ms after the first bad reading
  EXPECT_EQ(first->kind, AvSyncProblem::kProgramDrift);
  EXPECT_DOUBLE_EQ(first->durationMs, 2000);
  // The problem carries every reading of the bad stretch, indexes 0 through 20.
  EXPECT_EQ(first->readings.size(), 21u);
  // After 100 samples the kept window has stopped growing at its cap.
  EXPECT_EQ(e.readings().size(), AvSyncEpisode::kReadingsKept);
}

TEST(AvSyncEpisode, RisingUnderflowWithoutDriftIsStarvation) {
  AvSyncEpisode e;
  std::optional<AvSyncProblem> problem;
  // Drift stays 0 while underflow rises by one per reading; the loop stops at the first problem or
  // after 40 readings.
  for (int i = 0; i < 40 && !problem; ++i) problem = e.Sample(At(i, 0, uint64_t(i)), 1);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->kind, AvSyncProblem::kAudioStarvation);
  EXPECT_STREQ(pexon::telemetry::AvSyncProblemName(problem->kind), "audio_starvation");
}

TEST(AvSyncEpisode, OnlyFiveSecondsOfGoodReadingsReArmTheReport) {
  struct Case {
    int goodReadings;
    bool reportsAgain;
  };
  // The good stretch starts at its first reading: 50 readings span 4.9 s, 51 span 5 s.
  for (const Case c : {Case{50, false}, Case{51, true}}) {
    SCOPED_TRACE(c.goodReadings);
    AvSyncEpisode e;
    // The first bad stretch reports at index 20, as in the first test.
    ASSERT_EQ(Feed(e, 0, 21, 200), std::vector<int>{20});
    Feed(e, 21, 21 + c.goodReadings, 0);
    // The reported flag clears only when the good stretch was long enough to re-arm.
    EXPECT_EQ(e.reported(), !c.reportsAgain);
    const int start = 21 + c.goodReadings;
    // A second stretch of 21 bad readings reports once if re-armed and not at all otherwise.
    EXPECT_EQ(Feed(e, start, start + 21, 200).size(), c.reportsAgain ? 1u : 0u);
  }
}

TEST(AvSyncEpisode, NonFiniteReadingsChangeNothingAndANewGenerationStartsAfresh) {
  AvSyncEpisode e;
  Feed(e, 0, 15, 200);
  // Indexes 0 through 14, fifteen readings, are held at this point.
  const auto kept = e.readings().size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN drift is rejected and not stored.
  EXPECT_FALSE(e.Sample(At(15, nan), 1));
  AvSyncReading badBuffer = At(15, 200);
  // A finite drift with an infinite buffer value is rejected as well.
  badBuffer.bufferMs = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(e.Sample(badBuffer, 1));
  EXPECT_EQ(e.readings().size(), kept);

  // Generation 2 restarts the bad stretch: 20 more readings are not enough.
  EXPECT_TRUE(Feed(e, 15, 35, 200, false, 2).empty());
  // The change of generation dropped the fifteen older readings; only the twenty readings of
  // generation 2, indexes 15 to 34, remain.
  EXPECT_EQ(e.readings().size(), 20u);
  // Index 35 is the 21st reading of generation 2, 2000 ms after index 15, so it reports.
  EXPECT_EQ(Feed(e, 35, 36, 200, false, 2), std::vector<int>{35});
  // A reset keeps the reported flag: the problem is not reported again in this episode.
  e.Reset();
  EXPECT_TRUE(e.readings().empty());
  // Forty-four more bad readings after the reset produce no report.
  EXPECT_TRUE(Feed(e, 36, 80, 200, false, 2).empty());
}

TEST(AvSyncEpisode, ReadingsAndTheObservationFollowTheContract) {
  AvSyncReading a = At(0, 12.5, 1);
  AvSyncReading b = At(3, -160, 2);
  b.bufferMs = 35.0;
  b.fallbackFramesCount = 7;
  // Elapsed time counts from the first reading, so b at index 3 is 300 ms; an unset buffer is
  // written as null and an unset fallback count as 0.
  const auto json = pexon::telemetry::AvSyncReadingsJson({a, b});
  EXPECT_EQ(json.dump(),
            R"([{"buffer_ms":null,"drift_ms":12.5,"elapsed_ms":0.0,"fallback_frames_count":0,"underflow_count":1},)"
            R"({"buffer_ms":35.0,"drift_ms":-160.0,"elapsed_ms":300.0,"fallback_frames_count":7,"underflow_count":2}])");
  // A default-constructed problem is expected to name program_drift below.
  AvSyncProblem problem;
  problem.durationMs = 2000;
  const std::string id(32, 'a');
  const auto observation = pexon::telemetry::AvSyncObservation(problem, b, id, "2026-01-02T03:04:05.678Z",
                                                               {{"session_id", "s-1"}});
  EXPECT_EQ(observation["measurement"], "av_sync_problem");
  EXPECT_EQ(observation["operation_id"], id);
  EXPECT_EQ(observation["outcome"], "failure");
  EXPECT_EQ(observation["dimensions"]["problem"], "program_drift");
  // The dropped count is taken from the reading's fallback frame count, 7.
  EXPECT_EQ(observation["metrics"]["dropped_count"], 7);
  EXPECT_EQ(observation["metrics"]["buffer_ms"], 35.0);
  EXPECT_EQ(observation["session_id"], "s-1");
  // An empty id together with a time that cannot be parsed is rejected with std::invalid_argument.
  EXPECT_THROW(pexon::telemetry::AvSyncObservation(problem, b, "", "not a time", {}), std::invalid_argument);
}

TEST(ObserveAvSyncEpisode, ASustainedDriftReachesTheReportingServiceOnce) {
  using namespace pexon::video;
  using namespace pexon::video::test;
  pexon::test::TempDir home;
  pexon::test::HttpListener listener;
  // HOME points into a temporary directory, and the DSN at the local listener, so the report is
  // captured here.
  setenv("HOME", home.path().c_str(), 1);
  setenv("PEXON_SENTRY_DSN_ENGINE", listener.Dsn().c_str(), 1);
  setenv("PEXON_SENTRY_ENVIRONMENT", "test", 1);
  setenv("PEXON_DEVICE_ID", "0f8fad5b-d9cb-469f-a165-70867728950e", 1);
  InitSentry();

  // The fake link is bound only while the source opens, which is when the source takes it up; it
  // is unbound right after.
  auto link = std::make_shared<FakeAudioLink>();
  BindAudioLink(link);
  auto source = VideoSource::Open({Media("av48.mp4"), 0, 0}, "", nullptr, nullptr);
  BindAudioLink(nullptr);
  ASSERT_TRUE(source);
  source->media().start(false);
  ASSERT_TRUE(WaitFor([&] { return source->media().isPlaying(); }));

  FrameCache::FrameResult shown;
  shown.hasFrame = true;
  // A 40 ms frame at 1 s media time, whose middle lies at 1.02 s.
  shown.frame.mediaPtsUs = pexon::TimeUs<pexon::MediaClockTag>(1'000'000);
  shown.frame.durationUs = 40'000;
  shown.frame.generation = 0;
  link->playheadGeneration = 0;
  link->playheadUs = 1'000'000 + 20'000 + 200'000;  // 200 ms ahead of the middle of the frame

  // Without a host time, or twice within 100 ms, nothing is sampled.
  pexon::composite::ObserveAvSyncEpisode(*source, shown, std::nullopt, "layer-7");
  EXPECT_TRUE(source->avSyncEpisode().readings().empty());
  for (int i = 0; i < 60; ++i) {
    // Host times 100 ms apart over 60 steps cover 5.9 s, past the 2000 ms confirmation; each
    // second call, 50 ms later, falls inside the 100 ms gap and is not sampled.
    const pexon::TimeUs<pexon::HostClockTag> t(1'000'000'000 + int64_t(i) * 100'000);
    pexon::composite::ObserveAvSyncEpisode(*source, shown, t, "layer-7");
    pexon::composite::ObserveAvSyncEpisode(*source, shown, t + 50'000, "layer-7");
  }
  EXPECT_TRUE(source->avSyncEpisode().reported());
  // Shutting down sends off the queued event, so the listener holds it before it is read.
  ShutdownSentry();
  const auto events = listener.Events();
  // Sixty bad readings still give exactly one event.
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e["level"], "warning");
  EXPECT_EQ(e["logger"], "performance.av_sync_problem");
  EXPECT_EQ(e["message"]["formatted"], "Sustained program audio/video synchronization problem");
  const auto& extra = e["extra"];
  EXPECT_EQ(extra["measurement"], "av_sync_problem");
  EXPECT_EQ(extra["problem"], "program_drift");
  EXPECT_EQ(extra["layer_id"], "layer-7");
  // The fake link registers the sound as source 5, so the id appears as a string among the extras
  // and as a number under playback.
  EXPECT_EQ(extra["audio_source_id"], "5");
  EXPECT_EQ(extra["transport_generation"], "0");
  // The 200 ms is the playhead minus the frame's middle, 1.22 s − 1.02 s.
  EXPECT_EQ(extra["drift_ms"], "200.000000");
  EXPECT_EQ(extra["duration_ms"], "2000.000000");
  EXPECT_EQ(extra["playback_id"], source->playbackId());
  // Thresholds sent with the report: a 2000 ms confirmation, a 150 ms drift threshold and a 5000
  // ms recovery, the re-arm span tested above.
  EXPECT_EQ(extra["av_sync_trigger"], nlohmann::json({{"confirmation_ms", 2000}, {"drift_threshold_ms", 150},
                                                      {"recovery_ms", 5000}}));
  EXPECT_EQ(extra["performance_observation"]["dimensions"]["reason"], "sustained_threshold");
  EXPECT_EQ(extra["playback"]["audio_source_id"], 5);

  // A paused source is not sampled: the episode resets.
  source->media().pause();
  pexon::composite::ObserveAvSyncEpisode(*source, shown, pexon::TimeUs<pexon::HostClockTag>(2'000'000'000),
                                         "layer-7");
  EXPECT_TRUE(source->avSyncEpisode().readings().empty());
  // Removes the reporting variables set at the start of this test.
  for (const char* name : {"PEXON_SENTRY_DSN_ENGINE", "PEXON_SENTRY_ENVIRONMENT", "PEXON_DEVICE_ID"}) unsetenv(name);
}
