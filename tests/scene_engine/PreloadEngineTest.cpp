// Preloading and capture layers in a running engine with stand-in devices: the preloader's start,
// the neighbours' pictures prepared nearest first, releasing and clearing caches, and a screen
// layer's capture with CAPTURE_STATUS and its eviction after 30 s without use; a screen layer
// showing an Xvfb display with a red window in the real mode.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "config/TemplateConfig.h"
#include "presentation/PresentationRepository.h"
#include "support/Base64Decode.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/TokenEngine.h"
#include "support/Wait.h"
#include "support/XServer.h"

using pexon::test::TokenEngine;
using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;

namespace {

// Token the engine is started with; the second file shows that commands sent without it are
// answered "unauthorized".
constexpr const char* kToken = "preload-tok-1";

// Each test gets its own home, with storage beneath it, and a 320x180 output frame.
// PEXON_IMAGE_CACHE_PROBE is set so that the IMAGE_CACHE_PROBE lines the preload test waits for in
// stdout can appear.
EngineOptions Options(const pexon::test::TempDir& home) {
  EngineOptions options;
  options.home = home.path();
  options.storage = home.path() / "storage";
  options.env["PEXON_RESOLUTION"] = "320x180";
  options.env["PEXON_IMAGE_CACHE_PROBE"] = "1";
  return options;
}

// A deck of slides, each with the layers `layersOf` gives for its index; returns the deck's id
// and its slide ids.
template <typename LayersOf>
std::pair<std::string, std::vector<std::string>> StoreDeck(const std::filesystem::path& storage, int count,
                                                           LayersOf layersOf) {
  // The templates must be loaded before AddScene asks for "template2". EXPECT rather than ASSERT
  // lets the helper still return a deck.
  EXPECT_TRUE(TemplateConfigManager::getInstance().loadFromFile(PEXON_TEST_TEMPLATES));
  ::setenv("PEXON_STORAGE_ROOT", storage.c_str(), 1);
  // The repository is pointed at the engine's storage through PEXON_STORAGE_ROOT only for the span
  // of these calls. It is unset afterwards so the variable does not leak into later tests.
  PresentationRepository repository;
  auto deck = repository.Create("Deck");
  auto stored = repository.GetById(deck->id);
  // The deck is re-read after each AddScene so that the loop sees the new slide count. A deck that
  // already has `count` slides or more gets none added and none removed.
  while (int(stored->slides.size()) < count) {
    repository.AddScene(deck->id, "template2");
    stored = repository.GetById(deck->id);
  }
  std::vector<std::string> ids;
  // Every slide's layers are replaced by `layersOf(i)`, and the ids are collected in deck order,
  // so ids[i] is the slide with index i.
  for (size_t i = 0; i < stored->slides.size(); ++i) {
    stored->slides[i].layers = layersOf(int(i));
    ids.push_back(stored->slides[i].id);
  }
  // Only this Save writes the edited copy back to storage; the edits above change the local copy
  // alone.
  EXPECT_TRUE(repository.Save(*stored));
  ::unsetenv("PEXON_STORAGE_ROOT");
  return {deck->id, ids};
}

// await_outcome makes the reply carry the slide's outcome, which the tests compare against
// kApplied as exact text.
std::string Slide(TokenEngine& e, const std::string& pid, const std::string& sid) {
  return e.Send(json{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}});
}

// Compared as a string, so key order and spacing must match the engine's reply exactly.
constexpr const char* kApplied = R"({"outcome":"applied","skipped":false,"success":true})";

namespace {

// A slide's "main" layer showing the display named `deviceId` over the whole 320x180 frame.
SceneLayer ScreenLayer(const std::string& deviceId, const std::string& friendlyName) {
  // The device id later appears in the "Evicting idle capture:" line. The friendly name appears in
  // the "Capture source created for monitor 0 (...)" line.
  SceneLayer layer;
  layer.layerId = "main";
  layer.fileType = "screen";
  layer.fileName = "Screen";
  layer.monitorDeviceId = deviceId;
  layer.monitorFriendlyName = friendlyName;
  layer.x = 0, layer.y = 0, layer.width = 320, layer.height = 180, layer.zIndex = 10;
  return layer;
}

}  // namespace

// Ten picture slides are stored and slide 4 is shown. The engine must then prepare the other
// slides in order of nearness, refuse to release the active slide, release another one, and clear
// everything.
TEST(PreloadEngine, PreparesTheNeighboursNearestFirstAndReleasesAndClearsThem) {
  pexon::test::TempDir home;
  EngineOptions options = Options(home);
  const auto [pid, ids] = StoreDeck(options.storage, 10, [&](int i) {
    // Slide i gets its own resource "picture<i>": a 160x90 PNG whose blue channel is 10*i (0 for
    // slide 0, 90 for slide 9), placed top-left at half the frame's size.
    const std::string hash = "picture" + std::to_string(i);
    std::filesystem::create_directories(options.storage / "Resources" / hash);
    cv::imwrite((options.storage / "Resources" / hash / "content.png").string(),
                cv::Mat(90, 160, CV_8UC3, cv::Scalar(10 * i, 0, 200)));
    SceneLayer layer;
    layer.layerId = "main";
    layer.resourceHash = hash;
    layer.resourceExt = "png";
    layer.fileType = "image";
    layer.fileName = hash + ".png";
    layer.x = 0, layer.y = 0, layer.width = 160, layer.height = 90, layer.zIndex = 10;
    return std::vector<SceneLayer>{layer};
  });
  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  EXPECT_TRUE(e.engine.WaitForStdout("PreloadManager initialized and started", 5s));

  // Showing slide 4 is what starts the preloading of its neighbours.
  ASSERT_EQ(Slide(e, pid, ids[4]), kApplied) << e.engine.Stdout();
  // Slide 9 is the last one in the expected order, so its probe line means all the checked slides
  // have been prepared.
  ASSERT_TRUE(e.engine.WaitForStdout("IMAGE_CACHE_PROBE preload=" + ids[9] + " ", 30s)) << e.engine.Stdout();
  const std::string out = e.engine.Stdout();
  size_t at = 0;
  // Each search starts where the previous id was found, so the probe lines must appear in exactly
  // this order: distances 1,1,2,2,3,3,4,5 from slide 4. Slide 0 is not checked.
  for (int i : {5, 3, 6, 2, 7, 1, 8, 9}) {
    const size_t found = out.find("IMAGE_CACHE_PROBE preload=" + ids[size_t(i)] + " ", at);
    ASSERT_NE(found, std::string::npos) << "slide " << i << " out of order";
    at = found;
  }

  // Slide 4 is the one shown, so releasing it is refused and the refusal is logged with its pid.
  EXPECT_EQ(e.Send(json{{"action", "RELEASE_SLIDE_RESOURCES"}, {"pid", pid}, {"sid", ids[4]}}),
            R"({"success":false,"error":"Slide is currently active"})");
  EXPECT_TRUE(e.engine.WaitForStdout("Cannot release requested scene: " + ids[4] + " (pid=" + pid + ")", 5s));
  // Slide 5 was preloaded but is not active, so it can be released.
  EXPECT_EQ(e.Send(json{{"action", "RELEASE_SLIDE_RESOURCES"}, {"pid", pid}, {"sid", ids[5]}}), R"({"success":true})");
  EXPECT_TRUE(e.engine.WaitForStdout("Released resources for scene: " + ids[5] + " (pid: " + pid + ")", 5s));

  // A full clear answers success and logs two lines: the count line and the CLEAR_ALL_CACHES
  // confirmation.
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_ALL_CACHES"}}), R"({"success":true})");
  EXPECT_TRUE(e.engine.WaitForStdout("Cleared all caches (", 5s));
  EXPECT_TRUE(e.engine.WaitForStdout("CLEAR_ALL_CACHES: all caches cleared", 5s));
}

TEST(PreloadEngine, AScreenLayerCapturesTheStandInScreenUntilThirtySecondsUnused) {
  pexon::test::TempDir home;
  EngineOptions options = Options(home);
  const auto [pid, ids] =
      StoreDeck(options.storage, 1, [](int) { return std::vector<SceneLayer>{ScreenLayer("stand-in-screen", "Stand-in screen")}; });
  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  // Capture layers are brought up to date on the ticks of camera frames.
  ASSERT_EQ(json::parse(e.Send(json{{"action", "DEVICES_START"}})).at("success"), true);
  // Frame 1 shows the camera ticks have begun, so the capture layer will be refreshed as soon as
  // the slide is applied.
  ASSERT_TRUE(e.engine.WaitForStdout("[DIAG] Frame 1 received", 20s)) << e.engine.Stdout();
  ASSERT_EQ(Slide(e, pid, ids[0]), kApplied) << e.engine.Stdout();
  EXPECT_TRUE(e.engine.WaitForStdout("Capture source created for monitor 0 (Stand-in screen)", 5s));
  // The full CAPTURE_STATUS reply expected once the capture runs: one entry for layer "main", plus
  // the shown presentation and scene ids.
  const std::string working = R"({"captures":[{"layer_id":"main","state":"working"}],"presentation_id":")" + pid +
                              R"(","scene_id":")" + ids[0] + R"(","success":true})";
  std::string status;
  // The status is polled until it matches; the last reply is kept for the failure message.
  EXPECT_TRUE(pexon::test::Eventually([&] {
    status = e.Send(json{{"action", "CAPTURE_STATUS"}});
    return status == working;
  }))
      << status;

  // Clearing the scene leaves the capture unused. The 90 s wait leaves room beyond the 30 s idle
  // limit for the eviction check to run.
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_SCENE"}}), R"({"skipped":false,"success":true})");
  EXPECT_TRUE(e.engine.WaitForStdout("Evicting idle capture: stand-in-screen", 90s)) << e.engine.Stdout();
}

// The right half of the display is a red window: the composed picture is red on the right and
// not on the left.
TEST(PreloadEngine, AScreenLayerShowsTheDisplayInTheRealMode) {
  // The display is 1920x1080 and the window covers x 960 to 1919. After scaling by 6 to the
  // 320x180 frame, red should fill columns 160 and up.
  pexon::test::XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  pexon::test::WindowSpec spec;
  spec.x = 960, spec.y = 0, spec.width = 960, spec.height = 1080;
  spec.title = "Red half";
  spec.className = "PexonCheck";
  pexon::test::TestWindow red(x.name(), spec);

  pexon::test::TempDir home;
  EngineOptions options = Options(home);
  // "real" devices with DISPLAY set to the Xvfb server make the screen layer read that display.
  options.env["PEXON_DEVICES"] = "real";
  options.env["DISPLAY"] = x.name();
  const auto [pid, ids] =
      StoreDeck(options.storage, 1, [](int) { return std::vector<SceneLayer>{ScreenLayer("screen", "Primary Display")}; });
  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  // The reply is not checked here; only the applied slide and the composed picture are.
  e.Send(json{{"action", "DEVICES_START"}});
  ASSERT_EQ(Slide(e, pid, ids[0]), kApplied) << e.engine.Stdout();

  cv::Mat picture;
  // The pixel at column x, row y, widened to int so that the subtraction in `near` can go negative
  // instead of saturating at 0.
  auto bgr = [&](int x, int y) { return cv::Vec3i(picture.at<cv::Vec3b>(y, x)); };
  // Every channel within 40 of the target. Red is (0,0,255) in OpenCV's BGR order, so JPEG noise
  // of, say, (12,8,230) still counts.
  auto near = [](cv::Vec3i a, cv::Vec3i b) { return cv::norm(a - b, cv::NORM_INF) <= 40; };
  const bool shown = pexon::test::Eventually([&] {
    // max_dim 320 asks for a picture no wider than 320. The check below requires exactly 320x180.
    const json reply = json::parse(e.Send(json{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"max_dim", 320}}));
    if (!reply.contains("image_data")) return false;
    picture = cv::imdecode(pexon::test::FromBase64(reply["image_data"].get<std::string>()), cv::IMREAD_COLOR);
    // The capture may need several frames to arrive, so the poll waits up to 60 s for the centre
    // of the right half (240,90) to turn red.
    return !picture.empty() && picture.cols == 320 && picture.rows == 180 && near(bgr(240, 90), {0, 0, 255});
  }, 60s);
  ASSERT_TRUE(shown) << e.engine.Stdout();
  // Points in the right half (x ≥ 160) must be red, and points in the left half must not.
  for (const cv::Point p : {cv::Point(170, 10), cv::Point(310, 170), cv::Point(240, 90)}) {
    EXPECT_TRUE(near(bgr(p.x, p.y), {0, 0, 255})) << p;
  }
  for (const cv::Point p : {cv::Point(10, 10), cv::Point(80, 90), cv::Point(150, 170)}) {
    EXPECT_FALSE(near(bgr(p.x, p.y), {0, 0, 255})) << p;
  }
}

}  // namespace
