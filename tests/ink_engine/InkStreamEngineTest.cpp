// The page's ink stream against the engine with stand-in devices: the token, the opening reply
// and the first selection line, a pen stroke on a whiteboard page in the composed frame and in the
// document's ink.json, select, delete and undo, a new text, the closing cases, and the stroke
// coming back after a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "config/TemplateConfig.h"
#include "presentation/PresentationRepository.h"
#include "support/Base64Decode.h"
#include "support/CompositeCapture.h"
#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/StoredDeck.h"
#include "support/TokenEngine.h"
#include "support/Wait.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;
using pexon::test::AddLayer;
using pexon::test::StoreDeck;
using pexon::test::WhiteboardLayer;
using pexon::test::CaptureComposite;
using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::Eventually;
using pexon::test::LoopbackClient;
namespace fs = std::filesystem;

namespace {

// The token the engine is started with; INK_STREAM requests must carry it in auth_token.
constexpr const char* kToken = "ink-tok-5";

struct RunningEngine : pexon::test::TokenEngine {
  explicit RunningEngine(EngineOptions options) : TokenEngine(std::move(options), kToken) {}
  void ShowSlide(const std::string& pid, const std::string& sid) {
    // Devices start before the slide, and await_outcome makes SLIDE reply only once the slide is
    // applied, so the whiteboard is on the frame before ink arrives.
    ASSERT_EQ(json::parse(Send(json{{"action", "DEVICES_START"}})).at("success"), true);
    const json slide{{"action", "SLIDE"}, {"presentation_id", pid}, {"slide_id", sid}, {"await_outcome", true}};
    ASSERT_EQ(Send(slide), R"({"outcome":"applied","skipped":false,"success":true})") << engine.Stdout();
  }
};

// A stored deck whose one slide shows page 1 of the whiteboard document "wb1" over the frame.
std::pair<std::string, std::string> StoreWhiteboardDeck(const fs::path& storage) {
  const auto [pid, sid] = StoreDeck(storage, PEXON_TEST_TEMPLATES);
  AddLayer(storage, pid, sid, WhiteboardLayer("wb1", "whiteboard", 1920, 1080));
  const fs::path folder = storage / "Resources" / "wb1";
  fs::create_directories(folder);
  // A plain white 1600x900 page 1 in the document's folder, where ink.json and thumbnail.png are
  // written later.
  EXPECT_TRUE(cv::imwrite((folder / "page-01.png").string(), cv::Mat(900, 1600, CV_8UC3, cv::Scalar::all(255))));
  return {pid, sid};
}

bool BlueAt(const cv::Mat& picture, int x, int y) {
  // Early captures may be empty or smaller; rejecting any frame that is not 1920x1080 keeps at()
  // inside the image.
  if (picture.cols != 1920 || picture.rows != 1080) return false;
  const cv::Vec3b px = picture.at<cv::Vec3b>(y, x);
  // Pixels are BGR, so px[0] is blue; the margins allow for antialiasing and scaling.
  return px[0] > 180 && px[1] < 90 && px[2] < 90;
}

// Reads selection lines until one satisfies `wanted`; the last line read.
template <typename Wanted>
json NextLine(LoopbackClient& page, Wanted&& wanted) {
  // Reads at most 50 lines and stops at an empty one; a null json comes back when nothing matched,
  // so the callers' assertions fail.
  for (int i = 0; i < 50; ++i) {
    const std::string line = page.ReadLine();
    if (line.empty()) break;
    json parsed = json::parse(line);
    if (wanted(parsed)) return parsed;
  }
  return json();
}

}  // namespace

TEST(InkStreamEngine, APenStrokeOnAWhiteboardIsComposedSavedAndKept) {
  pexon::test::TempDir home;
  EngineOptions options;
  options.home = home.path();
  options.storage = home.path() / "storage";
  options.env["PEXON_RESOLUTION"] = "1920x1080";
  // The fonts folder next to the engine binary.
  options.args = {"--font-dir", (pexon::test::EngineProcess::Binary().parent_path() / "fonts").string()};
  const auto [pid, sid] = StoreWhiteboardDeck(options.storage);
  const fs::path folder = options.storage / "Resources" / "wb1";
  // Spliced into the begin and textAt messages to name the slide being drawn on.
  const std::string scene = R"("presentation":")" + pid + R"(","scene":")" + sid + "\"";
  {
    RunningEngine e(options);
    ASSERT_NE(e.port, 0) << e.engine.Stdout();
    e.ShowSlide(pid, sid);
    ASSERT_TRUE(Eventually([&] { return CaptureComposite(e).cols == 1920; }));

    EXPECT_EQ(e.Send(json{{"action", "INK_STREAM"}}, false), R"({"success":false,"error":"unauthorized"})");

    LoopbackClient page(e.port);
    ASSERT_TRUE(page.Write(json{{"action", "INK_STREAM"}, {"auth_token", kToken}}.dump() + "\n"));
    EXPECT_EQ(page.ReadLine(), R"({"success":true})");
    // The first line after acceptance is an empty selection that reports the frame size.
    EXPECT_EQ(page.ReadLine(),
              R"({"box":null,"editing":null,"frame":{"height":1080,"width":1920},"handles":"none","items":[],)"
              R"("type":"selection"})");
    EXPECT_TRUE(e.engine.WaitForStdout("INK_STREAM: open", 10s));

    ASSERT_TRUE(page.Write(R"({"type":"begin","tool":"pen","id":"s1","color":"#0000ff","width":0.01,)" + scene +
                           R"(,"x":0.2,"y":0.5})" "\n"));
    ASSERT_TRUE(page.Write(R"({"type":"extend","id":"s1","points":[0.5,0.5,0.8,0.5]})" "\n"));
    // select:true makes the finished stroke the selection, so a selection line with handles "all"
    // follows.
    ASSERT_TRUE(page.Write(R"({"type":"end","id":"s1","select":true})" "\n"));
    // All three pixels lie on row 540, the frame's middle, matching the stroke's y of 0.5.
    EXPECT_TRUE(Eventually([&] {
      const cv::Mat picture = CaptureComposite(e);
      return BlueAt(picture, 500, 540) && BlueAt(picture, 960, 540) && BlueAt(picture, 1400, 540);
    })) << e.engine.Stdout();
    const json selected = NextLine(page, [](const json& l) { return l.value("handles", "") == "all"; });
    ASSERT_EQ(selected.value("handles", ""), "all");
    EXPECT_EQ(selected.at("items").at(0).at("kind"), "pen");

    ASSERT_TRUE(Eventually([&] {
      const std::string ink = ReadWholeFile(folder / "ink.json");
      // rfind at position 0 tests for a prefix; the size check guards substr before comparing the
      // trailing version field.
      return ink.rfind(R"({"marks":[{"angle":0.0,"kind":"pen","page":1,"points":[)", 0) == 0 &&
             ink.size() > 12 && ink.substr(ink.size() - 12) == R"("version":2})";
    })) << ReadWholeFile(folder / "ink.json");
    // The thumbnail is a quarter of the 1920x1080 frame in each direction.
    ASSERT_TRUE(Eventually([&] { return cv::imread((folder / "thumbnail.png").string()).size() == cv::Size(480, 270); }));

    // Delete takes it off the frame; undo brings it back.
    ASSERT_TRUE(page.Write(R"({"type":"delete"})" "\n"));
    EXPECT_TRUE(Eventually([&] {
      const cv::Mat picture = CaptureComposite(e);
      return picture.cols == 1920 && !BlueAt(picture, 960, 540);
    }));
    ASSERT_TRUE(page.Write(R"({"type":"undo"})" "\n"));
    EXPECT_TRUE(Eventually([&] { return BlueAt(CaptureComposite(e), 960, 540); }));

    // A new text answers with its editing.
    ASSERT_TRUE(page.Write(R"({"type":"textAt","request":"r1",)" + scene +
                           R"(,"x":0.5,"y":0.2,"new":{"id":"t1","color":"#000000","size":0.02}})" "\n"));
    // The reply is the selection line whose editing is not null; it echoes request "r1" with an
    // empty text and the caret at 0.
    const json editing = NextLine(page, [](const json& l) { return !l.at("editing").is_null(); });
    ASSERT_FALSE(editing.is_null());
    EXPECT_EQ(editing.at("editing").at("caret"), 0);
    EXPECT_EQ(editing.at("editing").at("request"), "r1");
    EXPECT_EQ(editing.at("editing").at("text"), "");

    // A line that is not JSON closes the stream.
    ASSERT_TRUE(page.Write("hello\n"));
    EXPECT_TRUE(e.engine.WaitForStdout("INK_STREAM: closing the line on an invalid message (not JSON)", 10s));
    EXPECT_TRUE(e.engine.WaitForStdout("INK_STREAM: closed", 10s));

    LoopbackClient second(e.port);
    ASSERT_TRUE(second.Write(json{{"action", "INK_STREAM"}, {"auth_token", kToken}}.dump() + "\n"));
    EXPECT_EQ(second.ReadLine(), R"({"success":true})");
    // 65537 spaces with no line feed exceed the line limit; the log names that length.
    second.Write(std::string(65537, ' '));
    EXPECT_TRUE(e.engine.WaitForStdout("INK_STREAM: closing the line on a 65537-byte line", 10s));
  }

  // After a restart the kept stroke is drawn again.
  RunningEngine again(options);
  ASSERT_NE(again.port, 0) << again.engine.Stdout();
  again.ShowSlide(pid, sid);
  EXPECT_TRUE(Eventually([&] { return BlueAt(CaptureComposite(again), 960, 540); })) << again.engine.Stdout();
}
