// Video layers in a running engine with stand-in devices: a stored slide whose layer shows a file
// made by the ffmpeg CLI, the VIDEO_* commands over the command port, and the A/V-sync lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "config/TemplateConfig.h"
#include "presentation/PresentationRepository.h"
#include "support/Base64Decode.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/CompositeCapture.h"
#include "support/StoredDeck.h"
#include "support/TokenEngine.h"
#include "support/Wait.h"

using pexon::test::AddLayer;
using pexon::test::StoreDeck;
using pexon::test::CaptureComposite;
using pexon::test::TokenEngine;
using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;

namespace {

// Token the engine is started with; the `false` passed to `Send` further down gets back
// "unauthorized", which shows the command port turns away VIDEO_* commands that lack it.
constexpr const char* kToken = "video-tok-3";
// Names the Resources subfolder that both the copied file and the layer's `resourceHash` use; the
// two must agree for the engine to find content.mp4 for layer "main".
constexpr const char* kHash = "0123456789abcdef";

// A deck whose one slide shows Resources/<hash>/content.mp4 (a copy of `media`) in layer "main".
std::pair<std::string, std::string> StoreVideoDeck(const std::filesystem::path& storage, const std::string& media,
                                                   cv::Rect box) {
  // The engine finds the video by hash and extension under Resources/<hash>/content.<ext>;
  // `fileName` shows up only in the "[layer:main file=clip.mp4 ..." log prefix that the first test
  // waits for.
  std::filesystem::create_directories(storage / "Resources" / kHash);
  std::filesystem::copy_file(std::string(PEXON_TEST_MEDIA_DIR) + "/" + media,
                             storage / "Resources" / kHash / "content.mp4");
  // `StoreDeck` writes a deck from the test templates and returns its presentation and slide ids;
  // `AddLayer` then adds the video layer to that slide in storage before the engine starts.
  const auto [pid, sid] = StoreDeck(storage, PEXON_TEST_TEMPLATES);
  SceneLayer layer;
  layer.layerId = "main";
  layer.resourceHash = kHash;
  layer.resourceExt = "mp4";
  layer.fileType = "video";
  layer.fileName = "clip.mp4";
  // The box is in pixels of the 320x180 composite set by `Options`; the first test's (80, 45, 160,
  // 90) is the centred half-size rectangle, and the second test's box covers the whole canvas.
  layer.x = box.x, layer.y = box.y, layer.width = box.width, layer.height = box.height;
  layer.zIndex = 10;
  layer.fit = 2;
  AddLayer(storage, pid, sid, layer);
  return {pid, sid};
}

// Every engine in this file gets its own home with storage beneath it, and renders at 320x180, so
// the composites the tests capture are 320x180 as well.
EngineOptions Options(const pexon::test::TempDir& home) {
  EngineOptions options;
  options.home = home.path();
  options.storage = home.path() / "storage";
  options.env["PEXON_RESOLUTION"] = "320x180";
  return options;
}

TEST(VideoCommandsEngine, AStoredSlidePlaysItsVideoUnderTheShellsCommands) {
  pexon::test::TempDir home;
  EngineOptions options = Options(home);
  options.env["PEXON_PERFORMANCE_SOURCE_CONTEXT"] =
      R"({"context":{"app":"desktop","app_version":"1.2.3","arch":"x64","build_number":42,"environment":"test","os_version":"Debian 12","platform":"linux"},"distinct_id":"user-1"})";
  const cv::Rect box(80, 45, 160, 90);
  const auto [pid, sid] = StoreVideoDeck(options.storage, "av48.mp4", box);
  // A port of 0 means the engine never opened its command port; the assert prints the engine's
  // stdout so the cause shows in the failure.
  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  ASSERT_EQ(e.Ask(json{{"action", "DEVICES_START"}}).at("success"), true);
  // Waiting for the first camera frame before capturing makes `cameraAlone` a real camera picture
  // rather than an empty composite.
  ASSERT_TRUE(e.engine.WaitForStdout("[DIAG] Frame 1 received", 20s)) << e.engine.Stdout();
  // Baseline taken before the slide is applied, compared below against the same box once the video
  // shows.
  const cv::Mat cameraAlone = CaptureComposite(e);

  EXPECT_EQ(e.Send(json{{"action", "VIDEO_GET_STATE"}, {"layer_id", "main"}}, false),
            R"({"success":false,"error":"unauthorized"})");
  // With `await_outcome` the reply comes only once the slide's outcome is known, so "applied" here
  // means the slide, with its video layer, is in place.
  const json slide{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}};
  ASSERT_EQ(e.Send(slide), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();
  // The open line reports what the decoder found in av48.mp4: 1280x720 at 25 FPS, 10 s, with
  // audio; the later state check and the seek clamp both rely on this 10 s duration.
  EXPECT_TRUE(e.engine.WaitForStdout("[layer:main file=clip.mp4 slide=" + sid +
                                         "] Opened: 1280x720 @ 25.0 FPS, duration=10.000s, audio=yes, probed=no",
                                     20s))
      << e.engine.Stdout();
  EXPECT_TRUE(e.engine.WaitForStdout("Opened video for layer main off the frame loop in ", 20s));
  EXPECT_TRUE(e.engine.WaitForStdout("Video layer main showed its first frame ", 20s)) << e.engine.Stdout();

  json state;
  // The layer can answer before the file's duration is known, so the state is polled until
  // `duration_ms` reads 10000; `state` keeps the last reply for the failure message.
  ASSERT_TRUE(pexon::test::Eventually([&] {
    state = e.Ask(json{{"action", "VIDEO_GET_STATE"}, {"layer_id", "main"}});
    return state.value("duration_ms", 0) == 10000;
  })) << state;
  EXPECT_EQ(state.at("exists"), true);
  EXPECT_EQ(state.at("is_playing"), true);
  EXPECT_EQ(state.at("loop_enabled"), true);
  // Position is compared against a later poll rather than a fixed value, because how far playback
  // has got depends on timing.
  const int64_t first = state.at("position_ms");
  EXPECT_TRUE(pexon::test::Eventually([&] {
    return e.Ask(json{{"action", "VIDEO_GET_STATE"}, {"layer_id", "main"}}).at("position_ms").get<int64_t>() > first;
  })) << "the position grows while it plays";
  // An unknown layer is not an error: the reply succeeds with `exists` false, zero times, and
  // `loop_enabled` still true.
  EXPECT_EQ(e.Send(json{{"action", "VIDEO_GET_STATE"}, {"layer_id", "nope"}}),
            R"({"duration_ms":0,"exists":false,"is_playing":false,"loop_enabled":true,"position_ms":0,"success":true})");

  // The picture in the layer's box: different from the camera alone there.
  cv::Mat shown;
  // Both captures are re-checked on every poll because `CaptureComposite` can return an empty Mat.
  EXPECT_TRUE(pexon::test::Eventually([&] {
    shown = CaptureComposite(e);
    // Mean absolute difference per pixel, summed over channels: for the 160x90 box (14400 pixels)
    // the L1 sum has to exceed 288000 to pass the threshold of 20.
    return !shown.empty() && !cameraAlone.empty() &&
           cv::norm(shown(box), cameraAlone(box), cv::NORM_L1) / box.area() > 20.0;
  }));

  // A seek past the end succeeds but is clamped to the duration minus the end padding: 10000000 −
  // 240000 = 9760000 µs, as the log line expected below states.
  EXPECT_EQ(e.Ask(json{{"action", "VIDEO_SEEK"}, {"layer_id", "main"}, {"position_ms", 60000}}).at("success"), true);
  EXPECT_TRUE(e.engine.WaitForStdout("operation=seek target clamped requested_us=60000000 effective_us=9760000 "
                                     "duration_us=10000000 end_padding_us=240000",
                                     10s));
  // 1500.0 is a JSON float, and it is rejected even though 1500 ms falls inside the clip; only
  // integer positions are accepted.
  EXPECT_EQ(e.Send(json{{"action", "VIDEO_SEEK"}, {"layer_id", "main"}, {"position_ms", 1500.0}}),
            R"({"success":false,"error":"position_ms must be an integer in the supported range"})");

  // The first hold reports "main"; the second reports no layers, so a layer already held is not
  // listed again; a single release hands back "main".
  EXPECT_EQ(e.Send(json{{"action", "VIDEO_HOLD_PLAYING"}}), R"({"layer_ids":["main"],"success":true})");
  EXPECT_EQ(e.Send(json{{"action", "VIDEO_HOLD_PLAYING"}}), R"({"layer_ids":[],"success":true})");
  EXPECT_EQ(e.Send(json{{"action", "VIDEO_RELEASE_HELD"}}), R"({"layer_ids":["main"],"success":true})");
  EXPECT_TRUE(e.engine.WaitForStdout("Released 1 of 1 held video(s) of scene " + sid, 5s));

  // The journal's records of the open and of the first frame.
  json opened, firstFrame;
  EXPECT_TRUE(pexon::test::Eventually([&] {
    const json page = e.Ask(json{{"action", "PERFORMANCE_OBSERVATIONS"}});
    for (const json& record : page.value("records", json::array())) {
      if (record.value("measurement", "") == "video_open") opened = record;
      if (record.value("measurement", "") == "video_first_frame") firstFrame = record;
    }
    return !opened.is_null() && !firstFrame.is_null();
  })) << opened << firstFrame;
  // These guards stop the `.at` calls from throwing on a null record when the poll above timed
  // out; the failure has already been reported there.
  if (!opened.is_null()) {
    EXPECT_EQ(opened.at("outcome"), "success");
    EXPECT_EQ(opened.at("dimensions").at("codec"), "h264");
    // This is the FFmpeg demuxer's name list for the MP4 family, as reported for the opened file.
    EXPECT_EQ(opened.at("dimensions").at("container"), "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(opened.at("dimensions").at("probed"), false);
    EXPECT_EQ(opened.at("dimensions").at("cached"), false);
  }
  if (!firstFrame.is_null()) {
    EXPECT_EQ(firstFrame.at("outcome"), "success");
    EXPECT_EQ(firstFrame.at("dimensions").at("file_extension"), "mp4");
    // The first-frame record carries the same operation id as the open record; `value(...,
    // json())` gives null when the open record has no id, so a missing id fails this check.
    EXPECT_EQ(firstFrame.at("operation_id"), opened.value("operation_id", json()));
  }

  // Clearing the cache closes the open video, as the "Closed 1 video(s)" line confirms.
  EXPECT_EQ(e.Send(json{{"action", "CLEAR_CACHE"}}), R"({"success":true})");
  EXPECT_TRUE(e.engine.WaitForStdout("Closed 1 video(s) in ", 10s));
  // Drop warnings ("[avsync] [DROP] ...") are written probe on or off, e.g. when a loaded machine
  // makes the playhead lag; only the probe's own lines must be absent.
  const std::string out = e.engine.Stdout();
  // These markers come only from the probe, and this test never sets PEXON_AVSYNC_PROBE.
  for (const char* probeLine : {"[avsync-probe]", "[avsync-producer", "LIVE A/V STAGE SNAPSHOT"}) {
    EXPECT_EQ(out.find(probeLine), std::string::npos) << "the probe is off: " << probeLine;
  }
}

TEST(VideoCommandsEngine, TheProbeWritesVideoOnlyLinesForASilentFile) {
  pexon::test::TempDir home;
  EngineOptions options = Options(home);
  // Turns the A/V-sync probe on and caps its snapshots at 4 per second; the timing check at the
  // end of this test depends on that cap.
  options.env["PEXON_AVSYNC_PROBE"] = "1";
  options.env["PEXON_AVSYNC_SNAPSHOT_HZ"] = "4";
  const auto [pid, sid] = StoreVideoDeck(options.storage, "silent.mp4", {0, 0, 320, 180});
  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  ASSERT_EQ(e.Ask(json{{"action", "DEVICES_START"}}).at("success"), true);
  ASSERT_TRUE(e.engine.WaitForStdout("[DIAG] Frame 1 received", 20s)) << e.engine.Stdout();
  const json slide{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}};
  ASSERT_EQ(e.Send(slide), R"({"outcome":"applied","skipped":false,"success":true})") << e.engine.Stdout();
  // silent.mp4 has no audio track, so the probe writes video-only "[VONLY:main]" lines.
  ASSERT_TRUE(e.engine.WaitForStdout("[avsync] [VONLY:main] video-only present: vpts = ", 20s)) << e.engine.Stdout();
  // Timing starts only once the first VONLY line is out, so the time taken to start the engine and
  // open the file is not counted.
  const auto start = std::chrono::steady_clock::now();
  // Counts every "[VONLY:main]" in all stdout so far; each search resumes one character past the
  // last match.
  auto count = [&] {
    size_t n = 0;
    const std::string out = e.engine.Stdout();
    for (size_t at = out.find("[VONLY:main]"); at != std::string::npos; at = out.find("[VONLY:main]", at + 1)) ++n;
    return n;
  };
  const size_t before = count();
  // Waits for eight more lines than were already counted when timing began.
  ASSERT_TRUE(pexon::test::Eventually([&] { return count() >= before + 8; }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // At no more than 4 a second, eight new lines span at least seven gaps of 0.25 s, that is 1.75
  // s; the 1.5 s bound leaves room for timing jitter.
  EXPECT_GE(seconds, 1.5) << "at most 4 snapshots a second";
  EXPECT_EQ(e.engine.Stdout().find("[HIRES:"), std::string::npos);
}

}  // namespace
