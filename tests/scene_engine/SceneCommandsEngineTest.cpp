// The scene commands in a running engine, over its command port.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <vector>

#include "config/TemplateConfig.h"
#include "presentation/PresentationRepository.h"
#include "support/EngineProcess.h"
#include "support/Base64Decode.h"
#include "support/Loopback.h"
#include "support/CompositeCapture.h"
#include "support/StoredDeck.h"
#include "support/TokenEngine.h"
#include "support/Wait.h"

using pexon::test::AddLayer;
using pexon::test::StoreDeck;
using pexon::test::WhiteboardLayer;
using pexon::test::CaptureComposite;
using pexon::test::TokenEngine;
using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::FromBase64;

namespace {

// Token the engine is started with; BRANDING_UPDATE below sends it itself as auth_token.
constexpr const char* kToken = "scene-tok-7";

// An engine with default options and no slide shown. AUTOMATION_STATE must still answer every key
// with the right JSON type; only the two frame sequences are compared by value.
TEST(SceneCommandsEngine, AutomationStateReadsTheCompositorsShownScene) {
  TokenEngine e({}, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  const json reply = json::parse(e.Send(json{{"action", "AUTOMATION_STATE"}}));
  EXPECT_TRUE(reply.at("success").get<bool>()) << reply;
  EXPECT_EQ(reply.at("frame_sequence"), reply.at("current_frame_sequence"));
  EXPECT_TRUE(reply.at("present_pts_us").is_number_integer());
  for (const char* key : {"presentation_id", "scene_id"}) EXPECT_TRUE(reply.at(key).is_string()) << key;
  for (const char* key : {"render_revision", "applied_frame_sequence"}) {
    EXPECT_TRUE(reply.at(key).is_number_unsigned()) << key;
  }
  EXPECT_TRUE(reply.at("settled").is_boolean());
  EXPECT_FALSE(reply.contains("error"));
}

// Refusals and clears on an engine that knows no deck named "deck". Every reply is compared as
// exact text.
TEST(SceneCommandsEngine, SlideRefusalsAndClears) {
  TokenEngine e({}, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  // Without a slide_id the request cannot be parsed into a notification.
  EXPECT_EQ(e.Send(json{{"action", "SLIDE"}, {"presentation_id", "deck"}}),
            R"({"success":false,"error":"Failed to parse notification"})");
  // With both ids present but no such slide stored, the manifest read fails and is also logged
  // with both ids.
  EXPECT_EQ(e.Send(json{{"action", "SLIDE"}, {"presentation_id", "deck"}, {"slide_id", "s1"}}),
            R"({"success":false,"error":"Failed to read scene from manifest"})");
  EXPECT_TRUE(e.engine.WaitForStdout("Failed to read scene from manifest: presentation=deck, slide=s1", 5s));

  EXPECT_EQ(e.Send(json{{"action", "CLEAR_CACHE"}}), R"({"success":true})");
  // A clear scoped to a presentation that is not shown is skipped rather than refused.
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_SCENE"}, {"pid", "deck"}}), R"({"skipped":true,"success":true})");
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_SCENE"}}), R"({"skipped":false,"success":true})");
  // A clear scoped to a scene id gets this error reply here, not a skip.
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_SCENE"}, {"if_current_scene_id", "s1"}}),
            R"({"success":false,"error":"Failed to create empty scene"})");
  // A slide that is not requested is released (here: nothing of it was known).
  EXPECT_EQ(e.Send(json{{"action", "RELEASE_SLIDE_RESOURCES"}, {"pid", "deck"}, {"sid", "s1"}}),
            R"({"success":true})");
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_ALL_CACHES"}}), R"({"success":true})");
}

// Options for an engine with a storage folder of the test's own at a small output size.
EngineOptions SmallEngineOptions(const pexon::test::TempDir& home) {
  // The same as the preload test's options but without the cache probe: a per-test storage folder
  // and a 320x180 frame.
  EngineOptions options;
  options.home = home.path();
  options.storage = home.path() / "storage";
  options.env["PEXON_RESOLUTION"] = "320x180";
  return options;
}

// Stores `picture` as the content of the resource `hash`.
void WriteResource(const std::filesystem::path& storage, const std::string& hash, const cv::Mat& picture) {
  // Resources live at Resources/<hash>/content.png. A failing ASSERT here returns only from this
  // helper, so the test itself carries on.
  std::filesystem::create_directories(storage / "Resources" / hash);
  ASSERT_TRUE(cv::imwrite((storage / "Resources" / hash / "content.png").string(), picture));
}

// A stored slide must reach the compositor: its ids show in AUTOMATION_STATE and the render
// revision moves past the camera-only frame.
TEST(SceneCommandsEngine, StoredSlideReachesTheCompositorThroughTheFrameLoop) {
  pexon::test::TempDir home;
  EngineOptions options;
  options.home = home.path();
  options.storage = home.path() / "storage";
  // StoreDeck from support writes a deck built from the test templates and returns its
  // presentation id and one slide id.
  const auto [pid, sid] = StoreDeck(options.storage, PEXON_TEST_TEMPLATES);
  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  // The first frame shows the camera alone; a slow start may not have drawn it yet.
  std::uint64_t cameraAlone = 0;
  // render_revision reads 0 while the key is missing or no frame has been drawn yet. At least 1
  // means the camera-only frame exists, giving a baseline below.
  ASSERT_TRUE(pexon::test::Eventually([&] {
    cameraAlone = json::parse(e.Send(json{{"action", "AUTOMATION_STATE"}})).value("render_revision", std::uint64_t{0});
    return cameraAlone >= 1;
  })) << e.engine.Stdout();

  const json request{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}};
  EXPECT_EQ(e.Send(request), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();
  const json state = json::parse(e.Send(json{{"action", "AUTOMATION_STATE"}}));
  EXPECT_EQ(state.at("presentation_id"), pid);
  EXPECT_EQ(state.at("scene_id"), sid);
  // A higher revision than the baseline shows that the slide was drawn after the camera-only
  // frame, not instead of it.
  EXPECT_GT(state.at("render_revision").get<std::uint64_t>(), cameraAlone) << "the camera alone was shown first";
  EXPECT_TRUE(e.engine.WaitForStdout("Scene change took", 5s));

  // A slide request that is not the latest one changes nothing.
  json scoped = request;
  // The same request scoped to a scene that is not current must be skipped and change nothing.
  scoped["if_current_scene_id"] = "another";
  EXPECT_EQ(e.Send(scoped), R"({"skipped":true,"success":true})");
  // This clear names the shown presentation and the current scene, so it is carried out.
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_SCENE"}, {"pid", pid}, {"if_current_scene_id", sid}}),
            R"({"skipped":false,"success":true})");
}


// What the shell sees on the main road: devices started, frames composed, a stored slide shown,
// captures of the composed frame checked against the shown scene, and back to the camera alone.
TEST(SceneCommandsEngine, StartedEngineComposesSlidesAndCapturesThem) {
  // The whole path at 640x360: start devices, capture the camera-only composite, show a slide, run
  // scoped captures, then clear back to the camera alone.
  pexon::test::TempDir home;
  EngineOptions options;
  options.home = home.path();
  options.storage = home.path() / "storage";
  options.env["PEXON_RESOLUTION"] = "640x360";
  const auto [pid, sid] = StoreDeck(options.storage, PEXON_TEST_TEMPLATES);
  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();

  // Frame 1 must arrive before the first capture so that a composed frame exists to encode.
  ASSERT_EQ(json::parse(e.Send(json{{"action", "DEVICES_START"}})).at("success"), true);
  ASSERT_TRUE(e.engine.WaitForStdout("[DIAG] Frame 1 received", 20s)) << e.engine.Stdout();

  const json camera = json::parse(e.Send(json{{"action", "CAPTURE_COMPOSITE_JPEG"}}));
  ASSERT_EQ(camera.value("success", false), true) << camera.dump().substr(0, 300);
  EXPECT_EQ(camera.at("mime_type"), "image/jpeg");
  EXPECT_EQ(camera.at("width"), 640);
  EXPECT_EQ(camera.at("height"), 360);
  // The base64 payload must decode to exactly byte_length bytes, and then to a full-size 640x360
  // JPEG.
  const std::vector<unsigned char> bytes = FromBase64(camera.at("image_data").get<std::string>());
  EXPECT_EQ(bytes.size(), camera.at("byte_length").get<std::size_t>());
  const cv::Mat picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
  EXPECT_EQ(picture.cols, 640);
  EXPECT_EQ(picture.rows, 360);

  const json slide{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}};
  ASSERT_EQ(e.Send(slide), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();

  const json shown = json::parse(
      e.Send(json{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"presentation_id", pid}, {"scene_id", sid}, {"max_dim", 320}}));
  EXPECT_EQ(shown.value("success", false), true) << shown.dump().substr(0, 300);
  EXPECT_EQ(shown.value("width", 0), 320);
  const json other = json::parse(
      e.Send(json{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"presentation_id", pid}, {"scene_id", "another"}}));
  EXPECT_EQ(other.value("error", ""), "render state changed during capture") << other.dump().substr(0, 300);

  // CLEAR_CACHE returns to the camera alone. AUTOMATION_STATE is polled until the scene id differs
  // from the slide's; if the poll times out, the EXPECTs below report it.
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_CACHE"}}), R"({"success":true})");
  json state;
  pexon::test::Eventually([&, shownScene = sid] {
    state = json::parse(e.Send(json{{"action", "AUTOMATION_STATE"}}));
    return state.at("scene_id") != shownScene;
  });
  EXPECT_EQ(state.at("presentation_id"), "");
  EXPECT_EQ(state.at("scene_id"), "");
}

// A stored slide whose one picture layer covers the frame shows that picture in the composite.
TEST(SceneCommandsEngine, TheCompositeShowsTheSlidesPicture) {
  pexon::test::TempDir home;
  const EngineOptions options = SmallEngineOptions(home);
  const auto [pid, sid] = StoreDeck(options.storage, PEXON_TEST_TEMPLATES);

  // A red picture as the slide's resource, placed over the whole frame.
  const std::string hash = "0123456789abcdef0123456789abcdef";
  // A 160x90 red picture (BGR 0,0,255) stored as the resource. The layer below stretches it to
  // 320x180, so the centre pixel should be red.
  WriteResource(options.storage, hash, cv::Mat(90, 160, CV_8UC3, cv::Scalar(0, 0, 255)));
  SceneLayer background;
  background.layerId = "background";  // a layer of the slide's template
  background.fileType = "image";
  background.fileName = "red.png";
  background.resourceHash = hash;
  background.resourceExt = "png";
  background.width = 320;
  background.height = 180;
  background.zIndex = 100;
  background.fit = 2;
  // The layer is added to the stored slide before the engine starts, so the engine reads it with
  // the slide.
  AddLayer(options.storage, pid, sid, background);

  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  ASSERT_EQ(json::parse(e.Send(json{{"action", "DEVICES_START"}})).at("success"), true);
  const json slide{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}};
  ASSERT_EQ(e.Send(slide), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();

  const json capture = json::parse(
      e.Send(json{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"presentation_id", pid}, {"scene_id", sid}}));
  ASSERT_EQ(capture.value("success", false), true) << capture.dump().substr(0, 300) << e.engine.Stdout();
  const cv::Mat picture = cv::imdecode(FromBase64(capture.at("image_data").get<std::string>()), cv::IMREAD_COLOR);
  ASSERT_EQ(picture.cols, 320);
  // Row 90, column 160 is the centre of the 320x180 capture. Index 2 is red in BGR, so JPEG noise
  // is allowed only within these bounds.
  const cv::Vec3b centre = picture.at<cv::Vec3b>(90, 160);
  EXPECT_GT(centre[2], 200) << "red";
  EXPECT_LT(centre[1], 60) << "green";
  EXPECT_LT(centre[0], 60) << "blue";
}

// Each of the seven actions, sent with Send's second argument false, must get exactly the
// "unauthorized" reply.
TEST(SceneCommandsEngine, EveryCommandOfTheFamilyNeedsTheToken) {
  TokenEngine e({}, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  for (const char* action :
       {"SLIDE", "CLEAR_CACHE", "CLEAR_SCENE", "RELEASE_SLIDE_RESOURCES", "CLEAR_ALL_CACHES", "AUTOMATION_STATE",
        "BRANDING_UPDATE"}) {
    EXPECT_EQ(e.Send(json{{"action", action}}, false), R"({"success":false,"error":"unauthorized"})") << action;
  }
}

// ---------------------------------------------------------------------------------------------
// Lower-third bars

// Adds a generated layer, given as its manifest entry, to a stored slide.
void AddGeneratedLayer(const std::filesystem::path& storage, const std::string& pid, const std::string& sid,
                       const json& entry) {
  // Only layer_id and kind are copied into fields. Position, size, motion and the rest travel only
  // in the dumped snapshot.
  SceneLayer layer;
  layer.layerId = entry.at("layer_id");
  layer.source = "generated";
  layer.generatedKind = entry.at("kind");
  layer.generatedSnapshot = entry.dump();
  AddLayer(storage, pid, sid, layer);
}

// A bar picture of one colour, as the shell stores them.
void WriteBarPicture(const std::filesystem::path& path, cv::Scalar bgr) {
  // A 30x320 bar of one colour, as wide as the small frame.
  ASSERT_TRUE(cv::imwrite(path.string(), cv::Mat(30, 320, CV_8UC3, bgr)));
}

// Two of the three bar pictures exist at start, giving "2/3". A third is written, and
// BRANDING_UPDATE must reload all three to give "3/3".
TEST(SceneCommandsEngine, BrandingUpdateReloadsTheBarPictures) {
  pexon::test::TempDir home;
  EngineOptions options;
  options.home = home.path();
  options.storage = home.path() / "storage";
  std::filesystem::create_directories(options.storage);
  // Magenta is (255,0,255) in BGR, so the bar is easy to tell from the camera picture.
  WriteBarPicture(options.storage / "lower_third_both.png", cv::Scalar(255, 0, 255));
  WriteBarPicture(options.storage / "lower_third_text.png", cv::Scalar(255, 0, 255));
  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  EXPECT_TRUE(e.engine.WaitForStdout("Bar overlays reloaded: 2/3 variants available", 10s));
  // With no slide shown, the first bar scene change logs an empty, unchanged, hidden bar.
  EXPECT_TRUE(e.engine.WaitForStdout(
      "Bar scene change: show=false content='' persistent=false enter='fade' exit='fade' changed=false", 10s))
      << e.engine.Stdout();

  WriteBarPicture(options.storage / "lower_third_logo.png", cv::Scalar(255, 0, 255));
  // The token is sent in the request itself, and the reply is read raw from the port. An empty
  // string means the engine closed the connection without answering.
  const json request{{"action", "BRANDING_UPDATE"}, {"auth_token", kToken}};
  EXPECT_EQ(pexon::test::SendToEngine(e.port, request.dump() + "\n"), "") << "closed without a byte";
  EXPECT_TRUE(e.engine.WaitForStdout("BRANDING_UPDATE: bar overlays reloaded", 10s));
  EXPECT_TRUE(e.engine.WaitForStdout("Bar overlays reloaded: 3/3 variants available", 10s));
}

// A stored slide whose generated lower-third layer enters with a 300 ms fade, holds and leaves.
TEST(SceneCommandsEngine, TimedLowerThirdBarEntersHoldsAndLeaves) {
  // A 320x30 timed lower-third bar at y 140 on one slide. It must fade in, show, fade out, leave
  // the scene settled, and disappear at once when the cache is cleared.
  pexon::test::TempDir home;
  const EngineOptions options = SmallEngineOptions(home);
  const auto [pid, sid] = StoreDeck(options.storage, PEXON_TEST_TEMPLATES);
  WriteBarPicture(options.storage / "lower_third_both.png", cv::Scalar(255, 0, 255));
  AddGeneratedLayer(options.storage, pid, sid,
                    json{{"layer_id", "lt"},
                         {"source", "generated"},
                         {"kind", "lowerThird"},
                         {"file_name", "lower_third_both.png"},
                         {"x", 0},
                         {"y", 140},
                         {"width", 320},
                         {"height", 30},
                         {"zIndex", 200},
                         {"content", {{"variant", "both"}}},
                         {"spec", {{"mode", "timed"}}},
                         {"motion",
                          {{"enter", {{"effect", "fade"}, {"durationMs", 300}}},
                           {"exit", {{"effect", "fade"}, {"durationMs", 300}}}}}});

  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  ASSERT_EQ(json::parse(e.Send(json{{"action", "DEVICES_START"}})).at("success"), true);
  // Whether the bar's magenta shows in the composite's lower band.
  const auto barShown = [&e] {
    const cv::Mat picture = CaptureComposite(e);
    if (picture.rows != 180) return false;
    // Row 155, column 160 lies in the bar's band (rows 140 to 169). All three channel tests
    // together pick out magenta.
    const cv::Vec3b px = picture.at<cv::Vec3b>(155, 160);
    return px[2] > 200 && px[1] < 60 && px[0] > 200;
  };
  const json slide{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}};
  ASSERT_EQ(e.Send(slide), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();
  // Right after the slide applies, the bar is still entering, so the scene reports it is not
  // settled.
  EXPECT_FALSE(json::parse(e.Send(json{{"action", "AUTOMATION_STATE"}})).at("settled").get<bool>())
      << "not settled while the bar enters and holds";
  EXPECT_TRUE(e.engine.WaitForStdout(
      "Bar scene change: show=true content='both' persistent=false enter='fade' exit='fade' changed=true", 10s))
      << e.engine.Stdout();
  EXPECT_TRUE(pexon::test::Eventually(barShown)) << "the bar enters";
  // 9 + 150 + 9 composed frames later the bar has left and the scene settles.
  EXPECT_TRUE(pexon::test::Eventually([&] { return !barShown(); }, 60s)) << "the bar leaves";
  // Once the bar has left, the scene must settle within 30 s.
  EXPECT_TRUE(pexon::test::Eventually(
      [&] { return json::parse(e.Send(json{{"action", "AUTOMATION_STATE"}})).at("settled").get<bool>(); }, 30s));

  // Shown again after a clear, then hidden at once by the next clear.
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_CACHE"}}), R"({"success":true})");
  // After CLEAR_CACHE, the same slide is applied again and its timed bar enters again.
  ASSERT_EQ(e.Send(slide), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();
  ASSERT_TRUE(pexon::test::Eventually(barShown));
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_CACHE"}}), R"({"success":true})");
  // A tick that was composing when the clear came may still answer the first capture.
  (void)CaptureComposite(e);
  // This capture comes after the stale one, so it must already show the frame without the bar.
  EXPECT_FALSE(barShown()) << "a cache clear hides the bar at once";
}

// A generated text layer that scrolls: its picture runs leftwards across the frame, endlessly.
TEST(SceneCommandsEngine, ScrollingTextMovesLeftAcrossTheFrame) {
  // A scrolling ticker must move its red mark left at no more than the set speed (with room for
  // error). On a slide whose ticker speed is 0, the engine must log that the marquee will not
  // advance.
  pexon::test::TempDir home;
  const EngineOptions options = SmallEngineOptions(home);
  const auto [pid, sid] = StoreDeck(options.storage, PEXON_TEST_TEMPLATES);
  // A black strip with one bright red mark, as wide as the frame.
  const std::string hash = "00112233445566778899aabbccddeeff";
  // A 20x320 black strip with red only in columns 100 to 107, so the mark's position in the frame
  // can be tracked.
  cv::Mat strip(20, 320, CV_8UC3, cv::Scalar(0, 0, 0));
  strip.colRange(100, 108).setTo(cv::Scalar(0, 0, 255));
  WriteResource(options.storage, hash, strip);
  // The same generated text layer with only its speed changed. At y 10 and height 20 it covers
  // rows 10 to 29, which includes the row markAt reads.
  const auto ticker = [&](int speed) {
    return json{{"layer_id", "ticker"}, {"source", "generated"}, {"kind", "text"}, {"file_type", "image"},
                {"resource_hash", hash}, {"resource_ext", "png"}, {"x", 0}, {"y", 10}, {"width", 320},
                {"height", 20}, {"zIndex", 300},
                {"motion", {{"loop", "scroll-h"}, {"speed", speed}, {"direction", "rtl"}, {"gap", 0}}}};
  };
  AddGeneratedLayer(options.storage, pid, sid, ticker(60));
  ::setenv("PEXON_STORAGE_ROOT", options.storage.c_str(), 1);
  // A second slide for the still ticker. The repository reads the storage root from the
  // environment only around this call.
  auto still = PresentationRepository().AddScene(pid, "template2");
  ::unsetenv("PEXON_STORAGE_ROOT");
  ASSERT_TRUE(still);
  AddGeneratedLayer(options.storage, pid, still->id, ticker(0));

  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  ASSERT_EQ(json::parse(e.Send(json{{"action", "DEVICES_START"}})).at("success"), true);
  const json slide{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}};
  ASSERT_EQ(e.Send(slide), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();

  // Where the red mark is in the strip's row, and when the composite was taken.
  const auto markAt = [&e]() -> std::pair<int, std::chrono::steady_clock::time_point> {
    const cv::Mat picture = CaptureComposite(e);
    const auto when = std::chrono::steady_clock::now();
    if (picture.rows != 180) return {-1, when};
    // Scans row 20 for the reddest column with red above 150 and green below 80. A strictly
    // greater red is needed to move, so ties keep the leftmost column. The result is -1 if no
    // column qualifies or the frame is not 180 rows high.
    int best = -1, bestRed = 150;
    for (int x = 0; x < picture.cols; ++x) {
      const cv::Vec3b px = picture.at<cv::Vec3b>(20, x);
      if (px[2] > bestRed && px[1] < 80) best = x, bestRed = px[2];
    }
    return {best, when};
  };
  const auto [firstX, firstAt] = markAt();
  ASSERT_GE(firstX, 0) << e.engine.Stdout();
  // Wait until it has moved a good way; the text only ever moves left, at 2 px per composed frame.
  int moved = 0;
  std::chrono::steady_clock::time_point movedAt;
  // The leftward distance is taken modulo 320 so that wrapping counts correctly. For example,
  // start 20 and now 300 gives ((20-300)%320+320)%320 = 40. Accepting 40 to 199 leaves out large
  // values that a small rightward move would produce.
  ASSERT_TRUE(pexon::test::Eventually([&, startX = firstX] {
    const auto [x, at] = markAt();
    if (x < 0) return false;
    moved = ((startX - x) % 320 + 320) % 320;
    movedAt = at;
    return moved >= 40 && moved < 200;
  })) << "moved " << moved;
  // Pixels per second over the measured span must stay at or below 90, which is 60 with a 1.5
  // margin.
  const double seconds = std::chrono::duration<double>(movedAt - firstAt).count();
  EXPECT_LE(moved / seconds, 60.0 * 1.5) << "never faster than 60 px per second at 30 frames per second";

  // Showing the slide whose ticker has speed 0 must log that its marquee will not advance.
  const json stand{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", still->id}, {"await_outcome", true}};
  ASSERT_EQ(e.Send(stand), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();
  EXPECT_TRUE(e.engine.WaitForStdout("Text-overlay scroll layer ticker speed=0 (<=0); marquee will not advance", 10s));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Kept ink of whiteboard pages

bool RedAtCentre(const cv::Mat& picture) {
  // Only a 180-row frame counts. Its centre pixel (row 90, column 160) must be strongly red, with
  // green and blue low.
  if (picture.rows != 180) return false;
  const cv::Vec3b px = picture.at<cv::Vec3b>(90, 160);
  return px[2] > 200 && px[1] < 80 && px[0] < 80;
}

TEST(SceneCommandsEngine, AWhiteboardSlideShowsItsKeptInk) {
  // Each case pairs a layer file type with the ink file's text and whether the red stroke across
  // the middle should be drawn. The cases are v2 marks, v1 strokes, the same strokes on a pdf, and
  // an unknown v3 file.
  struct Case {
    std::string fileType;
    std::string ink;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"whiteboard",
       R"({"version":2,"marks":[{"kind":"pen","page":1,"rgb":[255,0,0],"angle":0,"width":0.03,)"
       R"("points":[0.1,0.5,0.9,0.5]}]})",
       true},
      {"whiteboard", R"({"version":1,"strokes":[{"page":1,"rgb":[255,0,0],"width":0.03,"points":[0.1,0.5,0.9,0.5]}]})",
       true},
      {"pdf", R"({"version":1,"strokes":[{"page":1,"rgb":[255,0,0],"width":0.03,"points":[0.1,0.5,0.9,0.5]}]})",
       false},
      {"whiteboard", R"({"version":3,"marks":[]})", false},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the file type and the first 14 characters of the ink.
    SCOPED_TRACE(c.fileType + " " + c.ink.substr(0, 14));
    // Each case gets its own home, storage and engine, so ink moved aside in one case cannot
    // affect the next.
    pexon::test::TempDir home;
    const EngineOptions options = SmallEngineOptions(home);
    const auto [pid, sid] = StoreDeck(options.storage, PEXON_TEST_TEMPLATES);
    const auto folder = options.storage / "Resources" / "wb1";
    std::filesystem::create_directories(folder);
    // A white 160x90 first page, with the case's ink saved beside it as ink.json.
    ASSERT_TRUE(cv::imwrite((folder / "page-01.png").string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar::all(255))));
    std::ofstream(folder / "ink.json") << c.ink;
    AddLayer(options.storage, pid, sid, WhiteboardLayer("wb1", c.fileType, 320, 180));

    TokenEngine e(options, kToken);
    ASSERT_NE(e.port, 0) << e.engine.Stdout();
    ASSERT_EQ(json::parse(e.Send(json{{"action", "DEVICES_START"}})).at("success"), true);
    const json slide{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}};
    ASSERT_EQ(e.Send(slide), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();
    // The stroke runs from x 0.1 to 0.9 at y 0.5, passing through the centre. For cases where it
    // is shown, polling until the centre is red is enough.
    if (c.shown) {
      EXPECT_TRUE(pexon::test::Eventually([&] { return RedAtCentre(CaptureComposite(e)); })) << e.engine.Stdout();
      continue;
    }
    // The white page shows, without ink.
    cv::Mat picture;
    ASSERT_TRUE(pexon::test::Eventually([&] {
      picture = CaptureComposite(e);
      // Column 20 is 20/320 = 0.0625 of the width, left of where the stroke starts at 0.1. So a
      // high green there shows the white page is drawn, whether or not ink is.
      return picture.rows == 180 && picture.at<cv::Vec3b>(90, 20)[1] > 200;
    })) << e.engine.Stdout();
    EXPECT_FALSE(RedAtCentre(picture));
    // The unknown version is reported in the log, and the file is moved aside to
    // ink.unreadable.json next to the page.
    if (c.ink.find("\"version\":3") != std::string::npos) {
      EXPECT_TRUE(e.engine.WaitForStdout("Ink: the saved ink of document wb1 is unreadable (unknown version); moved aside to " +
                                             (folder / "ink.unreadable.json").string(),
                                         5s))
          << e.engine.Stdout();
      EXPECT_TRUE(std::filesystem::exists(folder / "ink.unreadable.json"));
    }
  }
}
