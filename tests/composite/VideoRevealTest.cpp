// The reveal of a video layer on explicit times: when the placeholder shows, how the picture fades
// in, what each ending reports to the journal, and the placeholder picture itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "composite/VideoReveal.h"
#include "support/JournalFolder.h"
#include "telemetry/FileCategory.h"
#include "telemetry/PerformanceJournal.h"

namespace {

using nlohmann::json;
using pexon::telemetry::PerformanceJournal;

// One millisecond expressed in the journal's nanosecond ticks; the latencies and StopNs values
// compared below are in the same unit, so 150 * kMs is a 150 ms latency.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kStart = 1'000'000 * kMs;  // any steady-clock origin

// The process journal in a folder of its own, read back through its command face.
class RevealJournal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder name carries the process id, so concurrent runs of this binary each get a journal
    // of their own.
    dir_ = std::filesystem::temp_directory_path() / ("pexon-reveal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    unsetenv("PEXON_PERFORMANCE_ENABLED");
    setenv("PEXON_PERFORMANCE_SOURCE_CONTEXT",
           R"({"context":{"app":"desktop","app_version":"1.2.3","arch":"x64","build_number":42,"environment":"test","os_version":"Debian 12","platform":"linux"},"distinct_id":"user-1"})",
           1);
    // Initialize runs once per suite after both environment changes. Every test in the suite
    // writes to this one journal, which is why Outcomes filters by operation id.
    PerformanceJournal::Instance().Initialize(dir_ / "telemetry" / "native-performance.jsonl");
  }
  // Removes the per-process folder made in SetUpTestSuite, telemetry file included.
  static void TearDownTestSuite() { pexon::test::RemoveJournalFolder(dir_); }

  // The terminal records of one reveal.
  static std::vector<json> Outcomes(const VideoReveal& reveal) {
    // Collects every record for this reveal's operation id. Tests assert a size of exactly one, so
    // a second terminal record for the same reveal would fail them.
    std::vector<json> found;
    const json page = PerformanceJournal::Instance().Peek();
    for (const json& record : page.at("records")) {
      // Records from earlier tests in the suite stay in the shared journal; matching on
      // operation_id keeps only this reveal's endings.
      if (record.at("operation_id") == reveal.operationId()) found.push_back(record);
    }
    return found;
  }

  static inline std::filesystem::path dir_;
};

// The extension ".MP4" is reported as "mp4", lower-cased and without its dot. A frame 150 ms after
// the start arrives before any ghost is due, so the picture is fully shown at once and the journal
// records ghost_shown false.
TEST_F(RevealJournal, AQuickFirstFrameShowsAtOnceWithoutAGhost) {
  auto reveal = VideoReveal::Waiting(kStart, ".MP4");
  EXPECT_EQ(reveal->fileCategory(), "mp4");
  const auto latency = reveal->FrameArrived(kStart + 150 * kMs);
  ASSERT_TRUE(latency);
  EXPECT_EQ(*latency, 150 * kMs);
  const VideoReveal::Look look = reveal->At(kStart + 150 * kMs);
  EXPECT_FLOAT_EQ(look.reveal, 1.0f);
  EXPECT_FLOAT_EQ(look.ghost, 0.0f);
  EXPECT_FALSE(reveal->Animating(kStart + 150 * kMs));
  // A second FrameArrived returns an empty result. The test then checks that the journal still
  // holds one record.
  EXPECT_FALSE(reveal->FrameArrived(kStart + 160 * kMs)) << "only the first frame reports a latency";

  const auto outcomes = Outcomes(*reveal);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].at("outcome"), "success");
  EXPECT_EQ(outcomes[0].at("measurement"), "video_first_frame");
  EXPECT_EQ(outcomes[0].at("dimensions").at("ghost_shown"), false);
  EXPECT_EQ(outcomes[0].at("dimensions").at("file_extension"), "mp4");
}

// The first frame arrives 1000 ms after the start, when the ghost is at full level. The reveal
// eases in over 250 ms, and the ghost is scaled by 1 - reveal. Halfway (t = 125/250 = 0.5) the
// reveal is 0.875, which matches 1 - (1 - 0.5)^3 rather than a linear 0.5.
TEST_F(RevealJournal, ALateFirstFrameFadesInOverTheFullGhost) {
  auto reveal = VideoReveal::Waiting(kStart, "mp4");
  // The codec and the cached flag given here appear as the "codec" and "cached" dimensions of the
  // success record.
  reveal->SetDecodeInfo("h264", false);
  const int64_t first = kStart + 1000 * kMs;
  EXPECT_FLOAT_EQ(reveal->GhostLevel(first), 1.0f);
  ASSERT_TRUE(reveal->FrameArrived(first));
  const VideoReveal::Look atFirst = reveal->At(first);
  EXPECT_FLOAT_EQ(atFirst.reveal, 0.0f);
  EXPECT_FLOAT_EQ(atFirst.ghost, 1.0f);
  const VideoReveal::Look half = reveal->At(first + 125 * kMs);
  EXPECT_NEAR(half.reveal, 0.875f, 1e-6);
  // The ghost at the halfway point is 0.125, that is 1 - 0.875, times whatever GhostLevel reports
  // at the same instant.
  EXPECT_NEAR(half.ghost, 0.125f * reveal->GhostLevel(first + 125 * kMs), 1e-6);
  EXPECT_TRUE(reveal->Animating(first + 125 * kMs));
  EXPECT_FLOAT_EQ(reveal->At(first + 250 * kMs).reveal, 1.0f);
  EXPECT_FALSE(reveal->Animating(first + 250 * kMs));

  const auto outcomes = Outcomes(*reveal);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].at("dimensions").at("ghost_shown"), true);
  EXPECT_EQ(outcomes[0].at("dimensions").at("codec"), "h264");
  EXPECT_EQ(outcomes[0].at("dimensions").at("cached"), false);
}

// Stopping the wait at 100 ms writes a failure record. The ghost level then stays 0 at every
// sampled time, including 1 s and 20 s where a waiting reveal would show it. The reveal still
// waits for a frame.
TEST_F(RevealJournal, WaitingThatStopsEarlyNeverShowsAGhost) {
  auto reveal = VideoReveal::Waiting(kStart, "mp4");
  reveal->StopWaiting(kStart + 100 * kMs);
  // The sample times are milliseconds after kStart, chosen on both sides of the ghost's appearance
  // and of the 10 s deadline seen in the test below.
  for (int64_t t : {0, 100, 200, 300, 450, 1000, 20000}) {
    EXPECT_FLOAT_EQ(reveal->GhostLevel(kStart + t * kMs), 0.0f) << t;
  }
  EXPECT_FALSE(reveal->Animating(kStart + 100 * kMs));
  EXPECT_TRUE(reveal->WaitingForFrame()) << "a frame that comes later still fades in";
  const auto outcomes = Outcomes(*reveal);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].at("outcome"), "failure");
}

// Only the first Abandon returns true and writes the "cancelled" record. StopNs keeps the time of
// that first call (500 ms), not of the second.
TEST_F(RevealJournal, AbandonReportsOnceAndALaterFrameStillFadesIn) {
  auto reveal = VideoReveal::Waiting(kStart, "webm");
  EXPECT_TRUE(reveal->Abandon(kStart + 500 * kMs));
  EXPECT_FALSE(reveal->Abandon(kStart + 600 * kMs));
  EXPECT_EQ(reveal->StopNs(), kStart + 500 * kMs);
  // After an abandon, FrameArrived reports no latency, yet the frame still counts as the first
  // one, so At() shows a positive reveal 100 ms later.
  EXPECT_FALSE(reveal->FrameArrived(kStart + 700 * kMs)) << "an abandoned reveal reports no latency";
  EXPECT_GT(reveal->At(kStart + 800 * kMs).reveal, 0.0f) << "the first frame is set all the same";

  const auto outcomes = Outcomes(*reveal);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].at("outcome"), "cancelled");
}

// A reveal built directly, outside the journal fixture. The ghost is absent at 100 ms and full
// from some point on, until the 10 s deadline, after which it fades out over the same 250 ms ease
// (0.125 at 10125 ms). The phase of 0.5 at 950 ms, with a 1.5 s period, puts the ghost's start at
// 200 ms: (950 - 200) / 1500 = 0.5.
TEST(VideoReveal, TheGhostFadesOutAtTheDeadlineWhenNothingHappens) {
  auto reveal = std::make_shared<VideoReveal>(kStart, "mp4", false);
  EXPECT_FLOAT_EQ(reveal->GhostLevel(kStart + 100 * kMs), 0.0f);
  EXPECT_FLOAT_EQ(reveal->GhostLevel(kStart + 9000 * kMs), 1.0f);
  // Animating stays true while the full ghost is up, before the deadline fade has begun.
  EXPECT_TRUE(reveal->Animating(kStart + 9000 * kMs));
  EXPECT_FLOAT_EQ(reveal->GhostLevel(kStart + 10000 * kMs), 1.0f);
  const float mid = reveal->GhostLevel(kStart + 10125 * kMs);
  EXPECT_NEAR(mid, 0.125f, 1e-6);
  EXPECT_TRUE(reveal->Animating(kStart + 10200 * kMs));
  EXPECT_FLOAT_EQ(reveal->GhostLevel(kStart + 10250 * kMs), 0.0f);
  EXPECT_FALSE(reveal->Animating(kStart + 10250 * kMs));
  // The shimmer runs once per 1.5 s from the ghost's start.
  EXPECT_NEAR(reveal->At(kStart + 950 * kMs).phase, 0.5f, 1e-6);
}

// Extensions are lower-cased and may carry one leading dot. An extension becomes "unknown" if it
// is empty, contains a further dot ("webm.tmp", "..mp4") or is longer than 16 characters. Exactly
// 16 letters are kept.
TEST(VideoReveal, FileCategoryKeepsShortAlphanumericExtensionsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {".MP4", "mp4"},          {"mkv", "mkv"},      {"", "unknown"},
      {"webm.tmp", "unknown"},  {"..mp4", "unknown"}, {std::string(16, 'a'), std::string(16, 'a')},
      {std::string(17, 'a'), "unknown"}};
  for (const auto& [extension, category] : cases) {
    EXPECT_EQ(pexon::telemetry::FileCategory(extension), category) << extension;
  }
}

// The ghost picture's long side is 96 pixels and the short side follows the layer's aspect:
// 1920x1080 gives 96 columns by 54 rows, and 4000x10 still gets 2 rows. A 0x0 layer gets a 96x96
// square. Every byte stays between 23 and 51 for any phase.
TEST(VideoReveal, GhostPicturesKeepTheLayerAspectAndStayDim) {
  struct Case {
    int32_t width, height;
    int rows, columns;
  };
  const Case cases[] = {{1920, 1080, 54, 96}, {1080, 1920, 96, 54}, {0, 0, 96, 96}, {96, 96, 96, 96},
                        {4000, 10, 2, 96}};
  for (const Case& c : cases) {
    for (float phase : {0.0f, 0.37f, 0.99f}) {
      const cv::Mat ghost = RenderVideoGhost(c.width, c.height, phase);
      ASSERT_EQ(ghost.type(), CV_8UC4);
      EXPECT_EQ(ghost.rows, c.rows) << c.width << "x" << c.height;
      EXPECT_EQ(ghost.cols, c.columns) << c.width << "x" << c.height;
      double low = 0, high = 0;
      // reshape(1) views the four-channel picture as a single-channel one, because minMaxLoc needs
      // one channel. The bounds then cover every byte of every pixel.
      cv::minMaxLoc(ghost.reshape(1), &low, &high);
      EXPECT_GE(low, 23);
      EXPECT_LE(high, 51);
      // Every channel, alpha included, carries the same level.
      std::vector<cv::Mat> channels;
      cv::split(ghost, channels);
      // Channels 1 to 3 are each compared with channel 0, so B, G, R and alpha must be equal at
      // every pixel.
      for (int i = 1; i < 4; ++i) EXPECT_EQ(cv::countNonZero(channels[0] != channels[i]), 0);
    }
  }
  // The band moves with the phase.
  EXPECT_GT(cv::norm(RenderVideoGhost(96, 96, 0.1f), RenderVideoGhost(96, 96, 0.6f)), 0.0);
}

}  // namespace
