// The capture-source commands of a running engine: the real mode on an Xvfb display with
// windows the test makes, the real mode without a display, the stand-in answers, and the
// refusals of CAPTURE_SOURCE_THUMBNAILS.
#include <gtest/gtest.h>
#include <signal.h>

#include <opencv2/imgcodecs.hpp>

#include <nlohmann/json.hpp>

#include "support/Base64Decode.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/TokenEngine.h"
#include "support/Wait.h"
#include "support/XServer.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::TestWindow;
using pexon::test::TokenEngine;
using pexon::test::WindowSpec;
using pexon::test::XServer;

namespace {

// Token each engine in these tests is started with.
constexpr const char* kToken = "capture-tok-1";

// Options for the real device mode; a std::nullopt display leaves DISPLAY without a value, which
// the no-display test expects the engine to report as not set.
EngineOptions RealOn(const std::optional<std::string>& display) {
  EngineOptions options;
  options.env["PEXON_DEVICES"] = "real";
  options.env["DISPLAY"] = display;
  return options;
}

// Decodes the base64 image_data of one thumbnail; cv::imdecode returns an empty Mat when the bytes
// are not an image, so a later size check fails instead of crashing.
cv::Mat Decode(const json& thumbnail) {
  const auto bytes = pexon::test::FromBase64(thumbnail.at("image_data").get<std::string>());
  return cv::imdecode(bytes, cv::IMREAD_COLOR);
}

class RealCaptureEngineTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body when Xvfb did not come up.
  void SetUp() override { ASSERT_TRUE(x.ok()) << "Xvfb did not start"; }
  XServer x;
};

TEST_F(RealCaptureEngineTest, ListsPicturesAndPermits) {
  WindowSpec spec;
  spec.title = "Pexon check window";
  spec.className = "PexonCheck";
  // The red window keeps the spec's default size, which the listing below expects as 640 by 480;
  // the narrow one differs only in title and a width of 63 and is expected to be left out of the
  // window listing.
  TestWindow red(x.name(), spec);
  WindowSpec narrowSpec = spec;
  narrowSpec.title = "Narrow";
  narrowSpec.width = 63;
  TestWindow narrow(x.name(), narrowSpec);

  TokenEngine e(RealOn(x.name()), kToken);
  ASSERT_GT(e.port, 0);

  // Only display_id is taken from the answer because its value is not fixed; every other field of
  // the single 1920 by 1080 monitor must match exactly.
  const json monitors = e.AskAction("LIST_MONITORS");
  ASSERT_EQ(monitors.at("monitors").size(), 1u) << monitors.dump();
  const json monitor = monitors["monitors"][0];
  EXPECT_TRUE(monitor.at("display_id").is_number_unsigned());
  json expected = {{"monitors",
                    {{{"device_id", "screen"},
                      {"display_id", monitor["display_id"]},
                      {"friendly_name", "Primary Display"},
                      {"height", 1080},
                      {"index", 0},
                      {"primary", true},
                      {"width", 1920}}}}};
  EXPECT_EQ(monitors, expected);
  // The log line may land on either stream, so stdout gets up to 20 s and stderr one more second.
  EXPECT_TRUE(e.engine.WaitForStdout("LIST_MONITORS: found 1 monitors", 20s) ||
              e.engine.WaitForStderr("LIST_MONITORS: found 1 monitors", 1s));

  const std::string id = std::to_string(red.id());
  const json windows = e.AskAction("LIST_WINDOWS");
  json listed;
  // The window is found by its handle_id string, the decimal X window id; the narrow window must
  // never appear.
  for (const auto& w : windows.at("windows")) {
    EXPECT_NE(w.at("handle_id"), std::to_string(narrow.id()));
    if (w.at("handle_id") == id) listed = w;
  }
  ASSERT_FALSE(listed.is_null()) << windows.dump();
  EXPECT_EQ(listed.at("bundle_id"), "PexonCheck");
  EXPECT_EQ(listed.at("desktop"), 0);
  EXPECT_EQ(listed.at("height"), 480);
  EXPECT_EQ(listed.at("width"), 640);
  EXPECT_EQ(listed.at("is_minimized"), false);
  EXPECT_EQ(listed.at("placement"), "current");
  EXPECT_EQ(listed.at("title"), "Pexon check window");
  EXPECT_EQ(listed.at("window_id"), red.id());
  EXPECT_FALSE(listed.contains("process_id"));
  const json withoutRed = e.AskAction("LIST_WINDOWS", {{"exclude_handle", id}});
  for (const auto& w : withoutRed.at("windows")) {
    EXPECT_NE(w.at("handle_id"), id);
  }

  // Asks for two monitor indexes and two window ids within a 320 by 320 box, and expects one entry
  // per requested source, monitors first, in request order. The 1920 by 1080 monitor shrinks by
  // 1/6 to 320 by 180 and the 640 by 480 window by 1/2 to 320 by 240. Monitors come back as JPEG
  // and windows as PNG, and a bad source gets an error entry with no image.
  const json thumbnails = e.AskAction("CAPTURE_SOURCE_THUMBNAILS", {{"monitors", {0, 3}},
                                                              {"windows", {id, "999999"}},
                                                              {"max_width", 320},
                                                              {"max_height", 320}});
  ASSERT_EQ(thumbnails.at("success"), true) << thumbnails.dump().substr(0, 300);
  const json& list = thumbnails.at("thumbnails");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].at("kind"), "monitor");
  EXPECT_EQ(list[0].at("mime_type"), "image/jpeg");
  EXPECT_EQ(list[0].at("width"), 320);
  EXPECT_EQ(list[0].at("height"), 180);
  EXPECT_EQ(Decode(list[0]).size(), cv::Size(320, 180));
  EXPECT_EQ(list[1].at("error"), "no such monitor");
  EXPECT_EQ(list[2].at("kind"), "window");
  EXPECT_EQ(list[2].at("id"), id);
  EXPECT_EQ(list[2].at("mime_type"), "image/png");
  EXPECT_EQ(list[2].at("width"), 320);
  EXPECT_EQ(list[2].at("height"), 240);
  const cv::Mat picture = Decode(list[2]);
  ASSERT_EQ(picture.size(), cv::Size(320, 240));
  // The centre pixel of the halved window must be pure red in OpenCV's BGR order.
  EXPECT_EQ(picture.at<cv::Vec3b>(120, 160), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(list[3].at("error"), "window not shareable");
  EXPECT_FALSE(list[3].contains("image_data"));

  EXPECT_EQ(e.AskAction("CHECK_SCREEN_PERMISSION"), (json{{"permitted", true}, {"unavailable", nullptr}}));
  EXPECT_EQ(e.AskAction("REQUEST_SCREEN_PERMISSION"), (json{{"granted", true}, {"unavailable", nullptr}}));
  // Titles and application paths need the token like every command.
  EXPECT_EQ(e.AskAction("LIST_WINDOWS", json::object(), false).at("error"), "unauthorized");

  // The X server goes away: the engine runs on with empty listings.
  x.Kill();
  // The same false flag that makes LIST_WINDOWS unauthorized above still gets an ok from PING.
  EXPECT_EQ(e.AskAction("PING", json::object(), false).value("status", ""), "ok");
  // After the kill the listings come back empty and permission false, not as errors.
  EXPECT_EQ(e.AskAction("LIST_MONITORS"), (json{{"monitors", json::array()}}));
  EXPECT_EQ(e.AskAction("CHECK_SCREEN_PERMISSION").at("permitted"), false);
}

// Without DISPLAY the permission check gives the reason text, and both listings are empty arrays.
TEST(CaptureEngineTest, RealModeWithoutADisplay) {
  TokenEngine e(RealOn(std::nullopt), kToken);
  ASSERT_GT(e.port, 0);
  const json permission = e.AskAction("CHECK_SCREEN_PERMISSION");
  EXPECT_EQ(permission.at("permitted"), false);
  EXPECT_EQ(permission.at("unavailable"), "DISPLAY is not set");
  EXPECT_EQ(e.AskAction("LIST_MONITORS"), (json{{"monitors", json::array()}}));
  EXPECT_EQ(e.AskAction("LIST_WINDOWS"), (json{{"windows", json::array()}}));
}

TEST(CaptureEngineTest, StandInAnswersAndRefusals) {
  EngineOptions options;
  // This device mode lists one fixed screen without a display_id and grants permission.
  options.env["PEXON_DEVICES"] = "stand-in";
  TokenEngine e(std::move(options), kToken);
  ASSERT_GT(e.port, 0);
  EXPECT_EQ(e.AskAction("LIST_MONITORS"), json::parse(R"({"monitors":[{"device_id":"stand-in-screen",
      "friendly_name":"Stand-in screen","height":1080,"index":0,"primary":true,"width":1920}]})"));
  EXPECT_EQ(e.AskAction("CHECK_SCREEN_PERMISSION"), (json{{"permitted", true}, {"unavailable", nullptr}}));

  // 40 monitors plus 25 windows make 65 sources, one past the limit of 64; max_width 0 is also
  // invalid in that request, yet the count error comes back, so the count is checked before the
  // sizes.
  json sixtyFive = json::array();
  for (int i = 0; i < 40; ++i) sixtyFive.push_back(0);
  json windows25 = json::array();
  for (int i = 0; i < 25; ++i) windows25.push_back("1");
  // Each request must fail with exactly its error and success false. The cases show the order of
  // checks: array shapes, then source count, then sizes (both required, whole numbers from 1 to
  // 1920). Monitor indexes come next, where strings and 0.0 are refused ahead of a bad window.
  // Window ids are checked last and must be strings.
  const struct {
    json request;
    std::string error;
  } cases[] = {
      {{{"monitors", {0}}}, "monitors and windows must be arrays"},
      {{{"monitors", 0}, {"windows", json::array()}}, "monitors and windows must be arrays"},
      {{{"monitors", sixtyFive}, {"windows", windows25}, {"max_width", 0}},
       "at most 64 sources at once"},
      {{{"monitors", {0}}, {"windows", json::array()}, {"max_width", 1921}, {"max_height", 320}},
       "max_width and max_height must be 1 to 1920"},
      {{{"monitors", {0}}, {"windows", json::array()}, {"max_width", 320}},
       "max_width and max_height must be 1 to 1920"},
      {{{"monitors", {0}}, {"windows", json::array()}, {"max_width", 320}, {"max_height", 320.5}},
       "max_width and max_height must be 1 to 1920"},
      {{{"monitors", {0, "1"}}, {"windows", {1}}, {"max_width", 320}, {"max_height", 320}},
       "monitors must be indexes"},
      {{{"monitors", {0.0}}, {"windows", json::array()}, {"max_width", 320}, {"max_height", 320}},
       "monitors must be indexes"},
      {{{"monitors", {0}}, {"windows", {1}}, {"max_width", 320}, {"max_height", 320}},
       "windows must be handle ids"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.AskAction("CAPTURE_SOURCE_THUMBNAILS", c.request),
              (json{{"error", c.error}, {"success", false}}))
        << c.request.dump();
  }
  // Both size bounds are inclusive, and empty source lists succeed with an empty thumbnail list.
  EXPECT_EQ(e.AskAction("CAPTURE_SOURCE_THUMBNAILS", {{"monitors", json::array()},
                                                {"windows", json::array()},
                                                {"max_width", 1920},
                                                {"max_height", 1}}),
            (json{{"success", true}, {"thumbnails", json::array()}}));
  // A window id that is not a number gets an error entry with no image but does not fail the
  // request.
  const json one = e.AskAction("CAPTURE_SOURCE_THUMBNAILS", {{"monitors", {0}},
                                                       {"windows", {"1", "nope"}},
                                                       {"max_width", 320},
                                                       {"max_height", 320}});
  ASSERT_EQ(one.at("thumbnails").size(), 3u);
  EXPECT_EQ(one["thumbnails"][0].at("mime_type"), "image/jpeg");
  EXPECT_EQ(one["thumbnails"][0].at("height"), 180);
  EXPECT_TRUE(one["thumbnails"][2].contains("error"));
  EXPECT_FALSE(one["thumbnails"][2].contains("image_data"));
}

}  // namespace
