// The capture commands of the output family over the dispatcher, answered by a stand-in frame tick
// that encodes a fixed picture the way the real tick does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/TCPServerContext.h"
#include "output/IPreviewSurface.h"
#include "composite/CompositeEngine.h"
#include "pipeline/FrameOutputs.h"
#include "presentation/ManifestStorage.h"
#include "support/EngineProcess.h"
#include "tcp/CommandTable.h"
#include "tcp/OutputCommands.h"
#include "support/LogCapture.h"

using pexon::test::LogCapture;
using namespace pexon::tcp;
using nlohmann::json;
using pexon::frame::SnapshotBridge;
using pexon::frame::SnapshotSpec;

namespace {

// Each character adds 6 bits to bits, and a byte is emitted whenever 8 or more are pending. For
// example "TWE=" gives T=19, then W=22 (bits 1238, 12 pending, emits 1238>>4=77), then E=4 (bits
// 79236, 10 pending, emits (79236>>2)&0xFF=97), which is "Ma". Only the low bits are ever read, so
// unsigned wrap of the high bits does no harm. A character outside the alphabet returns an empty
// vector, which then fails the byte_length comparison.
std::vector<std::uint8_t> DecodeBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    // Padding ends the data, and any bits still pending are dropped.
    if (c == '=') break;
    const auto index = alphabet.find(c);
    if (index == std::string::npos) return {};
    bits = (bits << 6) | static_cast<std::uint32_t>(index);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The shown scene, set the way scene application records it.
class ShownScene : public CompositeEngine {
 public:
  ShownScene() : CompositeEngine(ImageLoader()) {}
  // Sets the applied pid and sid first and then the settled flag. The render-state and settled
  // checks of the capture commands read both.
  void Show(const std::string& pid, const std::string& sid, bool settled) {
    recordAppliedScene(pid, sid);
    setActiveSceneSettled(settled);
  }
};

// Takes the waiting snapshot requests on its own thread, as the frame tick does, and answers them
// from a 1920x1080 BGRA picture (or fails them, or leaves them unanswered).
class StandInTick {
 public:
  // Answer replies with picture_. Fail answers with an empty Mat, which the command reports as
  // "snapshot failed". Ignore takes requests but never answers, so the command reaches "snapshot
  // timeout".
  enum class Mode { Answer, Fail, Ignore };

  // picture_ is 1080 rows by 1920 columns of four 8-bit channels. thread_ is declared last, so
  // every other member is built before Run starts reading them. The bridge must outlive this
  // object.
  explicit StandInTick(SnapshotBridge& bridge, Mode mode = Mode::Answer)
      : bridge_(bridge), mode_(mode), picture_(1080, 1920, CV_8UC4, cv::Scalar(30, 160, 90, 255)) {
    thread_ = std::thread([this] { Run(); });
  }
  // Run checks running_ once per pass, so join returns after the current pass, which is at most
  // one answer plus the 1 ms sleep.
  ~StandInTick() {
    running_ = false;
    thread_.join();
  }
  // Returns a copy under the lock because Run appends from its own thread.
  std::vector<SnapshotSpec> Specs() {
    std::lock_guard lock(mutex_);
    return specs_;
  }

 private:
  void Run() {
    while (running_) {
      // Each spec is recorded before its request is answered. An answered command has therefore
      // already left its spec here, which lets a test read Specs() right after Run returns.
      auto requests = bridge_.TakeRequests();
      {
        std::lock_guard lock(mutex_);
        for (const auto& r : requests) specs_.push_back(r->spec);
      }
      if (mode_ == Mode::Answer) pexon::frame::AnswerSnapshots(bridge_, requests, picture_, true);
      if (mode_ == Mode::Fail) pexon::frame::AnswerSnapshots(bridge_, requests, cv::Mat(), true);
      // Keeps the polling loop from spinning a core between ticks.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  SnapshotBridge& bridge_;
  Mode mode_;
  cv::Mat picture_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<SnapshotSpec> specs_;
  std::thread thread_;
};

// Tests change context fields such as compositor, snapshotBridge and previewSurface after
// AddOutputCommands, and expect the next dispatch to see them. The scope must therefore keep
// pointing at this context and running flag.
struct Fixture {
  Fixture() {
    context.authToken = "secret";
    context.snapshotBridge = &bridge;
    context.compositor = &scene;
    scope = ServerScope{&context, &running};
    AddOutputCommands(table, scope);
  }
  // Adds the token so the request passes the gate. A dispatch that returns no reply yields a null
  // json.
  json Run(json request) {
    request["auth_token"] = "secret";
    const auto reply = DispatchCommand(table, scope, request.dump(), -1, {});
    return reply ? json::parse(*reply) : json();
  }
  // Used where the exact reply bytes, including key order, are checked. No reply gives an empty
  // string.
  std::string RunText(json request) {
    request["auth_token"] = "secret";
    return DispatchCommand(table, scope, request.dump(), -1, {}).value_or("");
  }

  // A StandInTick in a test is declared after the Fixture, so it is destroyed first. The bridge
  // therefore outlives the thread that takes from it.
  SnapshotBridge bridge;
  ShownScene scene;
  TCPServerContext context;
  std::atomic<bool> running{true};
  ServerScope scope;
  CommandTable table;
};

// A storage folder of its own, with presentation "deck1" listing slide "s1".
class Storage {
 public:
  // The variable is set before ManifestStorage is built. The tests expect deck1 and its slide
  // folder under this temporary directory.
  Storage() {
    const char* old = std::getenv("PEXON_STORAGE_ROOT");
    hadRoot_ = old != nullptr;
    if (old) oldRoot_ = old;
    ::setenv("PEXON_STORAGE_ROOT", dir_.path().c_str(), 1);
    ManifestStorage storage;
    storage.CreatePresentationDir("deck1");
    storage.WriteJson("deck1", {{"id", "deck1"}, {"slides", {{{"id", "s1"}}}}});
  }
  // Restores the previous value, or removes the variable if there was none, so later tests see the
  // environment as it was.
  ~Storage() {
    if (hadRoot_) {
      ::setenv("PEXON_STORAGE_ROOT", oldRoot_.c_str(), 1);
    } else {
      ::unsetenv("PEXON_STORAGE_ROOT");
    }
  }
  std::filesystem::path SlideDir() const { return dir_.path() / "presentations" / "deck1" / "slides" / "s1"; }
  // Rewrites deck1 with no slides, so s1 is no longer listed while the scene still shows it.
  void DropSlide() {
    ManifestStorage storage;
    storage.WriteJson("deck1", {{"id", "deck1"}, {"slides", json::array()}});
  }

 private:
  pexon::test::TempDir dir_;
  bool hadRoot_ = false;
  std::string oldRoot_;
};

// Wall-clock milliseconds since the epoch, used to bracket a timestamp the server fills in itself.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// No tick runs here. An empty bridge afterwards shows the gate refused each command before any
// snapshot request was queued.
TEST(OutputCommands, TheCaptureCommandsNeedTheToken) {
  Fixture f;
  for (const char* name : {"CAPTURE_COMPOSITE_JPEG", "CAPTURE_SLIDE_PREVIEW"}) {
    ASSERT_EQ(f.table.count(name), 1u) << name;
    EXPECT_EQ(f.table.at(name).gate, CommandGate::Token) << name;
    EXPECT_EQ(DispatchCommand(f.table, f.scope, json{{"action", name}}.dump(), -1, {}).value_or(""),
              kUnauthorizedReply);
  }
  EXPECT_TRUE(f.bridge.TakeRequests().empty());
}

TEST(OutputCommands, CompositeJpegRepliesTheEncodedFrame) {
  Fixture f;
  StandInTick tick(f.bridge);
  const std::string text = f.RunText({{"action", "CAPTURE_COMPOSITE_JPEG"}});
  const json reply = json::parse(text);
  ASSERT_EQ(reply.value("success", false), true) << text;
  EXPECT_EQ(text.rfind(R"({"byte_length":)", 0), 0u);  // keys in lexicographic order
  EXPECT_EQ(reply["encoding"], "base64");
  EXPECT_EQ(reply["mime_type"], "image/jpeg");
  EXPECT_EQ(reply["width"], 1920);
  EXPECT_EQ(reply["height"], 1080);
  const auto bytes = DecodeBase64(reply["image_data"].get<std::string>());
  ASSERT_EQ(bytes.size(), reply["byte_length"].get<std::size_t>());
  ASSERT_GE(bytes.size(), 2u);
  // 0xFF 0xD8 is the JPEG start-of-image marker.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  // With no max_dim the decoded frame keeps the full 1920x1080.
  const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
  EXPECT_EQ(decoded.cols, 1920);
  EXPECT_EQ(decoded.rows, 1080);
}

// Without keys the quality is 90 and maxSide is 0. Quality is clamped to 1..100, a negative
// max_dim becomes 0, fractions are cut (70.9 gives 70, 0.5 gives 0), and anything past an int
// becomes 2147483647 or the bound.
TEST(OutputCommands, CaptureRequestsCarryClampedQualityAndSize) {
  struct Case {
    json request;
    int quality, maxSide;
  };
  const Case cases[] = {
      {{{"action", "CAPTURE_COMPOSITE_JPEG"}}, 90, 0},
      {{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"quality", 0}, {"max_dim", -5}}, 1, 0},
      {{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"quality", 150}, {"max_dim", 640}}, 100, 640},
      {{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"quality", 70.9}, {"max_dim", 0.5}}, 70, 0},
      // Beyond an int: clamped, never converted with undefined behaviour.
      {{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"quality", 1e300}, {"max_dim", 1e300}}, 100, 2147483647},
      {{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"quality", -1e300}, {"max_dim", 18446744073709551615ULL}}, 1, 2147483647},
  };
  Fixture f;
  StandInTick tick(f.bridge);
  // Requests run one after another and each waits for its answer, so specs[i] belongs to cases[i].
  for (const auto& c : cases) f.Run(c.request);
  const auto specs = tick.Specs();
  ASSERT_EQ(specs.size(), std::size(cases));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    SCOPED_TRACE(cases[i].request.dump());
    EXPECT_EQ(specs[i].quality, cases[i].quality);
    EXPECT_EQ(specs[i].maxSide, cases[i].maxSide);
  }
  // The size asked for is the size delivered.
  const json reply = f.Run({{"action", "CAPTURE_COMPOSITE_JPEG"}, {"max_dim", 640}});
  EXPECT_EQ(reply["width"], 640);
  EXPECT_EQ(reply["height"], 360);
}

// Only keys present in the request are compared with the shown scene. An empty pid or sid and a
// revision of 0 match even though deck1/s1 is shown, so these values count as not given.
TEST(OutputCommands, CompositeJpegChecksTheShownSceneAfterTheCapture) {
  struct Case {
    json expect;
    bool matches;
  };
  Fixture f;
  f.scene.Show("deck1", "s1", true);
  const std::uint64_t revision = f.scene.getActiveSceneState().renderRevision;
  const Case cases[] = {
      {{{"presentation_id", "deck1"}, {"scene_id", "s1"}, {"render_revision", revision}}, true},
      {{{"scene_id", "s1"}}, true},
      {{{"scene_id", "s2"}}, false},
      {{{"presentation_id", "deck2"}}, false},
      {{{"render_revision", revision + 1}}, false},
      {{{"presentation_id", ""}, {"scene_id", ""}, {"render_revision", 0}}, true},
  };
  StandInTick tick(f.bridge);
  LogCapture log("tcp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect.dump());
    json request = c.expect;
    request["action"] = "CAPTURE_COMPOSITE_JPEG";
    const std::string text = f.RunText(request);
    const json reply = json::parse(text);
    if (c.matches) {
      EXPECT_EQ(reply.value("success", false), true) << reply.value("error", "");
    } else {
      EXPECT_EQ(reply.value("error", ""), "render state changed during capture");
      EXPECT_EQ(text, R"({"error":"render state changed during capture","success":false})");
    }
  }
  // Mismatching requests still produced a JPEG, which shows the check runs after the capture.
  EXPECT_EQ(tick.Specs().size(), std::size(cases));  // a JPEG was made every time
  // One warning for each of the three mismatching cases.
  EXPECT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(log.Lines()[0], "warning|CAPTURE_COMPOSITE_JPEG: render state changed during capture");
}

TEST(OutputCommands, CaptureFailuresAreReported) {
  {
    Fixture f;
    // With neither bridge nor compositor the reply is "snapshot unavailable", not a scene
    // mismatch, even though scene_id "x" would not match.
    f.context.snapshotBridge = nullptr;
    f.context.compositor = nullptr;  // no compositor: the render-state check is skipped
    EXPECT_EQ(f.RunText({{"action", "CAPTURE_COMPOSITE_JPEG"}, {"scene_id", "x"}}),
              R"({"error":"snapshot unavailable","success":false})");
  }
  {
    Fixture f;  // without a compositor the shown scene is not checked
    f.context.compositor = nullptr;
    StandInTick tick(f.bridge);
    EXPECT_EQ(f.Run({{"action", "CAPTURE_COMPOSITE_JPEG"}, {"scene_id", "x"}}).value("success", false), true);
  }
  {
    Fixture f;
    StandInTick tick(f.bridge, StandInTick::Mode::Fail);
    EXPECT_EQ(f.RunText({{"action", "CAPTURE_COMPOSITE_JPEG"}}), R"({"error":"snapshot failed","success":false})");
  }
  {
    Fixture f;
    // After Shutdown the command answers at once, with no tick running.
    f.bridge.Shutdown();
    EXPECT_EQ(f.RunText({{"action", "CAPTURE_COMPOSITE_JPEG"}}),
              R"({"error":"server shutting down","success":false})");
  }
  {
    Fixture f;  // nobody answers: the request is withdrawn after the wait
    StandInTick tick(f.bridge, StandInTick::Mode::Ignore);
    EXPECT_EQ(f.RunText({{"action", "CAPTURE_COMPOSITE_JPEG"}}), R"({"error":"snapshot timeout","success":false})");
  }
}

// Each wrong type throws a json type_error in the handler, and the dispatcher turns it into an
// "Internal error" reply. The empty Specs show that each throw happens before a request reaches
// the bridge.
TEST(OutputCommands, KeysOfTheWrongTypeReachTheDispatcher) {
  Fixture f;
  StandInTick tick(f.bridge);
  for (const json& request : {json{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"quality", "high"}},
                              json{{"action", "CAPTURE_COMPOSITE_JPEG"}, {"scene_id", 5}},
                              json{{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", 1}, {"sid", "s1"}},
                              json{{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", "p"}, {"sid", "s"}, {"timestamp", "now"}}}) {
    SCOPED_TRACE(request.dump());
    const json reply = f.Run(request);
    EXPECT_EQ(reply.value("success", true), false);
    EXPECT_EQ(reply.value("error", "").rfind("Internal error", 0), 0u) << reply.dump();
  }
  EXPECT_TRUE(tick.Specs().empty());
}

// A missing or empty pid or sid gives "missing pid or sid". A slide that is unsettled, a different
// sid, or no compositor at all each give "scene not active".
TEST(OutputCommands, SlidePreviewNeedsBothIdsAndTheSettledSlide) {
  Storage storage;
  Fixture f;
  StandInTick tick(f.bridge);
  LogCapture log("tcp");
  const std::string missing = R"({"success":false,"error":"missing pid or sid"})";
  const std::string notActive = R"({"success":false,"error":"scene not active"})";
  EXPECT_EQ(f.RunText({{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", "deck1"}}), missing);
  EXPECT_EQ(f.RunText({{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", ""}, {"sid", "s1"}}), missing);

  f.scene.Show("deck1", "s1", false);  // shown, not settled yet
  EXPECT_EQ(f.RunText({{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", "deck1"}, {"sid", "s1"}}), notActive);
  f.scene.Show("deck1", "s2", true);  // another slide settled
  EXPECT_EQ(f.RunText({{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", "deck1"}, {"sid", "s1"}}), notActive);
  f.context.compositor = nullptr;
  EXPECT_EQ(f.RunText({{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", "deck1"}, {"sid", "s2"}}), notActive);

  // Three "scene not active" warnings, one per refused request. Nothing was captured or written.
  EXPECT_TRUE(tick.Specs().empty());  // nothing was captured
  EXPECT_FALSE(std::filesystem::exists(storage.SlideDir() / "preview.jpg"));
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(log.Lines()[0], "warning|CAPTURE_SLIDE_PREVIEW: scene not active pid=deck1 sid=s1");
}

// The request's timestamp is echoed and written to preview_meta.json. The slide preview asks for
// quality 85 and maxSide 640 by default, so the stored JPEG is 640x360.
TEST(OutputCommands, SlidePreviewStoresTheCaptureWithItsTimestamp) {
  Storage storage;
  Fixture f;
  f.scene.Show("deck1", "s1", true);
  StandInTick tick(f.bridge);

  EXPECT_EQ(f.RunText({{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", "deck1"}, {"sid", "s1"}, {"timestamp", 1700000000123}}),
            R"({"height":360,"success":true,"timestamp":1700000000123,"width":640})");
  const cv::Mat stored = cv::imread((storage.SlideDir() / "preview.jpg").string());
  EXPECT_EQ(stored.cols, 640);
  std::ifstream meta(storage.SlideDir() / "preview_meta.json");
  EXPECT_EQ(json::parse(meta)["timestamp"], 1700000000123);
  ASSERT_EQ(tick.Specs().size(), 1u);
  EXPECT_EQ(tick.Specs()[0].quality, 85);
  EXPECT_EQ(tick.Specs()[0].maxSide, 640);

  const std::int64_t before = NowMs();
  // max_dim 0 means no scaling, so the width is 1920. Without a timestamp the server's own clock
  // is used, bracketed by NowMs.
  const json now = f.Run({{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", "deck1"}, {"sid", "s1"}, {"max_dim", 0}});
  EXPECT_EQ(now["width"], 1920);
  EXPECT_GE(now["timestamp"].get<std::int64_t>(), before);
  EXPECT_LE(now["timestamp"].get<std::int64_t>(), NowMs());
}

// The capture runs but the slide is no longer listed, so storing fails with one warning.
TEST(OutputCommands, SlidePreviewOfADeletedSlideIsNotStored) {
  Storage storage;
  Fixture f;
  f.scene.Show("deck1", "s1", true);
  storage.DropSlide();
  StandInTick tick(f.bridge);
  LogCapture log("tcp");
  EXPECT_EQ(f.RunText({{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", "deck1"}, {"sid", "s1"}}),
            R"({"success":false,"error":"save failed"})");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"warning|CAPTURE_SLIDE_PREVIEW: save failed deck1/s1"});

  // Once the bridge is shut down the command reports the shutdown instead of reaching the save.
  f.bridge.Shutdown();
  f.scene.Show("deck1", "s1", true);
  EXPECT_EQ(f.RunText({{"action", "CAPTURE_SLIDE_PREVIEW"}, {"pid", "deck1"}, {"sid", "s1"}}),
            R"({"error":"server shutting down","success":false})");
}

namespace {

// Records what the preview commands ask of the preview surface.
class RecordingPreview : public IPreviewSurface {
 public:
  // Each call is logged as its name plus 0 or 1. attachResult sets what attach returns, and the
  // remaining methods do nothing.
  bool attach(bool mirror) override {
    calls.push_back(std::string("attach ") + (mirror ? "1" : "0"));
    return attachResult;
  }
  void setMirror(bool mirror) override { calls.push_back(std::string("mirror ") + (mirror ? "1" : "0")); }
  void setVisible(bool visible) override { calls.push_back(std::string("visible ") + (visible ? "1" : "0")); }
  void detach() override { calls.push_back("detach"); }
  bool isPresenting() const override { return false; }
  uint64_t stateGeneration() const override { return 0; }
  bool presentNativeTexture(void*, int, int) override { return false; }
  bool presentCpuFrame(const uint8_t*, int, int, size_t, bool) override { return false; }

  bool attachResult = true;
  std::vector<std::string> calls;
};

}  // namespace

// With no preview surface, detach still reports success and the other three commands fail. All
// four are gated by the token.
TEST(PreviewCommands, WithoutAPreviewSurfaceOnlyDetachSucceeds) {
  Fixture f;
  const std::string noPreview = R"({"success":false,"error":"native preview unavailable"})";
  EXPECT_EQ(f.RunText({{"action", "PREVIEW_ATTACH"}, {"mirror", 0}}), noPreview);
  EXPECT_EQ(f.RunText({{"action", "PREVIEW_MIRROR"}, {"mirror", 1}}), noPreview);
  EXPECT_EQ(f.RunText({{"action", "PREVIEW_VISIBLE"}, {"visible", false}}), noPreview);
  EXPECT_EQ(f.RunText({{"action", "PREVIEW_DETACH"}}), R"({"success":true})");
  for (const char* name : {"PREVIEW_ATTACH", "PREVIEW_MIRROR", "PREVIEW_VISIBLE", "PREVIEW_DETACH"}) {
    ASSERT_EQ(f.table.count(name), 1u) << name;
    EXPECT_EQ(f.table.at(name).gate, CommandGate::Token) << name;
    EXPECT_EQ(DispatchCommand(f.table, f.scope, json{{"action", name}}.dump(), -1, {}).value_or(""),
              kUnauthorizedReply);
  }
}

TEST(PreviewCommands, RequestsReachThePreviewSurface) {
  Fixture f;
  RecordingPreview preview;
  f.context.previewSurface = &preview;
  LogCapture log("tcp");

  // The attach reply carries the process id, and the server runs in this process, so getpid()
  // matches.
  const std::string attached = R"({"pid":)" + std::to_string(::getpid()) + R"(,"success":true})";
  // mirror 0 gives attach 0, true gives attach 1, and a missing mirror gives attach 0. The failed
  // attach is logged as "mirror=false -> false".
  EXPECT_EQ(f.RunText({{"action", "PREVIEW_ATTACH"}, {"mirror", 0}}), attached);
  EXPECT_EQ(f.RunText({{"action", "PREVIEW_ATTACH"}, {"mirror", true}}), attached);
  preview.attachResult = false;
  EXPECT_EQ(f.RunText({{"action", "PREVIEW_ATTACH"}}), R"({"success":false,"error":"attach failed"})");
  // A number is read as an integer, so 2 gives mirror 1 while 0.5 truncates to 0 and gives mirror
  // 0.
  EXPECT_EQ(f.RunText({{"action", "PREVIEW_MIRROR"}, {"mirror", 2}}), R"({"success":true})");
  EXPECT_EQ(f.RunText({{"action", "PREVIEW_MIRROR"}, {"mirror", 0.5}}), R"({"success":true})");
  EXPECT_EQ(f.RunText({{"action", "PREVIEW_DETACH"}}), R"({"success":true})");
  EXPECT_EQ(preview.calls, (std::vector<std::string>{"attach 0", "attach 1", "attach 0", "mirror 1", "mirror 0",
                                                      "detach"}));
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info|PREVIEW_ATTACH: mirror=true -> true"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info|PREVIEW_ATTACH: mirror=false -> false"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info|PREVIEW_DETACH"), lines.end());

  // A mirror of the wrong type is the dispatcher's error, and reaches nothing.
  preview.calls.clear();
  // A string mirror throws json type_error 302 before the surface is reached.
  const json wrong = f.Run({{"action", "PREVIEW_MIRROR"}, {"mirror", "yes"}});
  EXPECT_EQ(wrong.value("success", true), false);
  EXPECT_EQ(wrong.value("error", std::string()).rfind("Internal error: [json.exception.type_error.302]", 0), 0u);
  EXPECT_TRUE(preview.calls.empty());
}

// A missing key or a value that is neither bool nor number leaves visible true. Numbers truncate
// toward zero, so 0.5 gives false while ±1e308 give true.
TEST(PreviewCommands, VisibleReadsBooleansAndNumbersAndIgnoresOtherTypes) {
  struct Case {
    json visible;  // null: the key is left out
    bool expected;
  } cases[] = {
      {nullptr, true}, {false, false}, {true, true},        {0, false},          {3, true},
      {0.5, false},    {1e308, true},   {-1e308, true},       {"no", true},        {json::array(), true},
  };
  for (const Case& c : cases) {
    // A fresh fixture and surface per case, so calls holds exactly one entry.
    Fixture f;
    RecordingPreview preview;
    f.context.previewSurface = &preview;
    json request{{"action", "PREVIEW_VISIBLE"}};
    if (!c.visible.is_null()) request["visible"] = c.visible;
    EXPECT_EQ(f.RunText(request), R"({"success":true})") << c.visible;
    EXPECT_EQ(preview.calls, std::vector<std::string>{c.expected ? "visible 1" : "visible 0"}) << c.visible;
  }
}
