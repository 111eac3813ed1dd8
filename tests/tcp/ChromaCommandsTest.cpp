// The chroma family over the dispatcher: chroma-key updates and their refusals, the person
// matte's stream and measurement, the peek, the flip and the camera view with its saving.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "chroma/ChromaKeyParams.h"
#include "chroma/ChromaKeyProcessor.h"
#include "chroma/PersonMatteReport.h"
#include "pipeline/CameraView.h"
#include "pipeline/FrameBridges.h"
#include "tcp/ChromaCommands.h"
#include "tcp/SocketPair.h"
#include "telemetry/PersonMatteFailureReporter.h"

using namespace pexon::tcp;
using nlohmann::json;

namespace {

// A keyer whose person matte cannot load, as on this processor.
class NoMatteBackend : public IChromaKeyBackend {
 public:
  // Initialising succeeds so a ChromaKeyProcessor can be built around this backend, while every
  // frame-processing call reports failure; only the person-matte calls carry behaviour that the
  // tests read.
  bool initialize(IGPUDevice*) override { return true; }
  bool process(const RawImage&, const ChromaKeyParams&) override { return false; }
  bool processPixelBuffer(void*, const std::shared_ptr<void>&, const ChromaKeyParams&) override { return false; }
  bool processTexture(const GPUTextureHandle&, const ChromaKeyParams&) override { return false; }
  // Records the start it was given and counts the call, then fails with LoadFailed and a reason
  // text. The "why" text comes back to the client as "Virtual Green Screen is unavailable: "
  // followed by this text, which is how the refusal cases below recognise it.
  bool preparePersonMatte(const PersonMatteStart& start, pexon::telemetry::PersonMatteFailure& failure) override {
    lastStart = start;
    ++prepares;
    failure.reason = pexon::telemetry::PersonMatteFailureReason::LoadFailed;
    failure.runtime = "coreml";
    failure.why = "Virtual Green Screen needs a Mac with Apple silicon";
    return false;
  }
  std::string failure() const override { return ""; }
  std::uint64_t personMatteRuns() const override { return 0; }
  void advancePersonMatte() override {}
  GPUTextureHandle getOutputHandle() const override { return {}; }
  int outputWidth() const override { return 0; }
  int outputHeight() const override { return 0; }

  // Keeps the most recent start so a test can check that the width, height and report from a
  // request reached the keyer unchanged.
  PersonMatteStart lastStart;
  int prepares = 0;
};

// Wires a context in which every optional piece is present and registers the chroma family. A test
// that clears a context pointer calls Build again before running commands, so that the table is
// registered against the changed context.
struct Fixture {
  Fixture() {
    // The processor takes ownership of the backend; the raw pointer kept in backend stays valid
    // only as long as keyer lives.
    auto owned = std::make_unique<NoMatteBackend>();
    backend = owned.get();
    keyer = std::make_unique<ChromaKeyProcessor>(std::move(owned));
    context.authToken = "secret";
    context.chromaLock = &chromaLock;
    context.chromaSettings = &settings;
    context.chromaKeyer = keyer.get();
    context.personMatteReport = report;
    context.mirrorOff = &flip;
    context.cameraView = &view;
    context.chromaPeek = &peek;
    scope = ServerScope{&context, &running};
    Build();
  }

  // The table is cleared first because AddChromaCommands throws std::logic_error when the family
  // is already registered, as the registration test shows.
  void Build() {
    table.clear();
    CameraSettingsStore store;
    // Each save callback records the value it was handed and returns saveWorks, so a test can turn
    // saving into failure and still see what was attempted.
    store.saveView = [this](const pexon::frame::CameraView& v) {
      savedViews.push_back(v);
      return saveWorks;
    };
    store.saveFlip = [this](bool f) {
      savedFlips.push_back(f);
      return saveWorks;
    };
    AddChromaCommands(table, scope, store);
  }

  // Adds the matching token so every request passes the token gate. The socket is -1 except for
  // stream commands. When the dispatcher gives no reply, as a subscription does after its client
  // hangs up, the result is a null json rather than an object.
  json Run(json request, int socket = -1) {
    request["auth_token"] = "secret";
    const auto reply = DispatchCommand(table, scope, request.dump(), socket, {});
    return reply ? json::parse(*reply) : json();
  }
  // Returns the raw reply text so that key order and number formatting are compared exactly; an
  // absent reply becomes the empty string.
  std::string RunText(json request) {
    request["auth_token"] = "secret";
    return DispatchCommand(table, scope, request.dump(), -1, {}).value_or("");
  }

  std::mutex chromaLock;
  ChromaKeyParams settings;
  NoMatteBackend* backend = nullptr;
  std::unique_ptr<ChromaKeyProcessor> keyer;
  // Shared so the test can compare pointer identity with the report that reaches the backend's
  // lastStart.
  std::shared_ptr<PersonMatteReport> report = std::make_shared<PersonMatteReport>();
  std::atomic<bool> flip{false};
  pexon::frame::PublishedCameraView view;
  std::atomic<bool> peek{false};
  TCPServerContext context;
  std::atomic<bool> running{true};
  ServerScope scope;
  CommandTable table;
  bool saveWorks = true;
  std::vector<pexon::frame::CameraView> savedViews;
  std::vector<bool> savedFlips;
};

// The default of true makes a reply without a "success" key count as a failed expectation, not as
// a refusal. The error text, or "", is returned for comparison.
std::string ErrorOf(const json& reply) {
  EXPECT_EQ(reply.value("success", true), false) << reply.dump();
  return reply.value("error", "");
}

}  // namespace

// Each name must be registered once behind the token; a request with no auth_token must get the
// exact unauthorised reply. Registering the family a second time into the same table must throw.
TEST(ChromaCommands, RegistersTheFamilyBehindTheToken) {
  Fixture f;
  for (const char* name : {"CHROMA_UPDATE", "SUBSCRIBE_PERSON_MATTE", "MEASURE_PERSON_MATTE", "SET_UP_KEY", "CHROMA_PEEK",
                           "GET_FLIP",
                           "TOGGLE_FLIP", "GET_CAMERA_ZOOM", "SET_CAMERA_ZOOM"}) {
    ASSERT_EQ(f.table.count(name), 1u) << name;
    EXPECT_EQ(f.table.at(name).gate, CommandGate::Token) << name;
    const auto reply = DispatchCommand(f.table, f.scope, json{{"action", name}}.dump(), -1, {});
    EXPECT_EQ(reply.value_or(""), kUnauthorizedReply) << name;
  }
  EXPECT_THROW(AddChromaCommands(f.table, f.scope, {}), std::logic_error);
}

// 200000 levels of brackets, each opened and then closed. The whole line has to be refused as a
// parse error before the command sees it.
TEST(ChromaCommands, ADeeplyNestedStartSizeIsRefusedAsALineThatDoesNotParse) {
  Fixture f;
  constexpr std::size_t kDepth = 200000;
  const std::string head = R"({"action":"CHROMA_UPDATE","auth_token":")" + std::string(f.context.authToken) +
                           R"(","chroma_key":{"similarity":0.4},"person_matte_start":)";
  const auto reply = DispatchCommand(f.table, f.scope, head + std::string(kDepth, '[') + std::string(kDepth, ']') + "}", -1, {});
  ASSERT_TRUE(reply.has_value());
  // The position is 64 bytes past the head, which is inside the run of opening brackets, so
  // parsing stops long before the end of the line.
  EXPECT_EQ(ErrorOf(json::parse(*reply)),
            "Internal error: [json.exception.parse_error.101] parse error at byte " + std::to_string(head.size() + 64));
  // Nested within the bound, the value is named without serialising it.
  const std::string within = std::string(20, '[') + std::string(20, ']');
  // With 20 levels the outer array holds a single element, the next array. The message gives that
  // count instead of printing the nested value.
  EXPECT_EQ(ErrorOf(json::parse(*DispatchCommand(f.table, f.scope, head + within + "}", -1, {}))),
            "person_matte_start must be [width, height] in pixels, got an array of 1 element");
}

// A valid update answers exactly {"success":true} and writes both the similarity and the beauty
// preset into the shared settings.
TEST(ChromaCommands, ChromaUpdateAppliesAValidUpdate) {
  Fixture f;
  EXPECT_EQ(f.RunText({{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"similarity", 0.3}, {"beauty_preset", "natural"}}}}),
            R"({"success":true})");
  EXPECT_FLOAT_EQ(f.settings.similarity, 0.3f);
  EXPECT_EQ(f.settings.beautyPreset, BeautyPreset::Natural);
}

TEST(ChromaCommands, ChromaUpdateRefusals) {
  Fixture f;
  f.settings.similarity = 0.25f;
  // Refused cases: a float width (1280.0), a zero width, a single number, and an array with a
  // non-number element, which is reported by its element count. 4294968576 is 2^32 + 1280, so it
  // must not pass as 1280. Each of these requests also carries a valid similarity of 0.4.
  const std::pair<json, std::string> cases[] = {
      {{{"action", "CHROMA_UPDATE"}}, "CHROMA_UPDATE needs a chroma_key object"},
      {{{"action", "CHROMA_UPDATE"}, {"chroma_key", "kit"}}, "CHROMA_UPDATE needs a chroma_key object"},
      {{{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"green_screen", "virtual"}}}},
       "Virtual Green Screen is unavailable: Virtual Green Screen needs a Mac with Apple silicon"},
      {{{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"similarity", 0.4}}}, {"person_matte_start", {1280.0, 720}}},
       "person_matte_start must be [width, height] in pixels, got [1280.0,720]"},
      {{{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"similarity", 0.4}}}, {"person_matte_start", {0, 720}}},
       "person_matte_start must be [width, height] in pixels, got [0,720]"},
      {{{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"similarity", 0.4}}}, {"person_matte_start", {1280}}},
       "person_matte_start must be [width, height] in pixels, got [1280]"},
      {{{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"similarity", 0.4}}}, {"person_matte_start", {{1280}, 720}}},
       "person_matte_start must be [width, height] in pixels, got an array of 2 elements"},
      {{{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"similarity", 0.4}}}, {"person_matte_start", {4294968576LL, 720}}},
       "person_matte_start must be [width, height] in pixels, got [4294968576,720]"},
  };
  for (const auto& [request, error] : cases) EXPECT_EQ(ErrorOf(f.Run(request)), error) << request.dump();
  // Although most of the refused requests carried a valid similarity, the settings keep 0.25 and
  // kit mode; a refused request applies none of its fields.
  EXPECT_FLOAT_EQ(f.settings.similarity, 0.25f);  // nothing was applied
  EXPECT_EQ(f.settings.greenScreen, GreenScreenMode::Kit);

  // The start size and the report reach the keyer.
  f.Run({{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"green_screen", "virtual"}}}, {"person_matte_start", {1280, 720}}});
  // A virtual-mode update is refused on this backend, yet the start size and the shared report
  // have already reached preparePersonMatte.
  EXPECT_EQ(f.backend->lastStart.width, 1280);
  EXPECT_EQ(f.backend->lastStart.height, 720);
  EXPECT_EQ(f.backend->lastStart.report, f.report);

  // Without a keyer, or without settings.
  f.context.chromaKeyer = nullptr;
  // Re-registered so the commands are built against a context with no keyer. The virtual-mode
  // refusal then names the missing processor instead of the backend's reason.
  f.Build();
  EXPECT_EQ(ErrorOf(f.Run({{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"green_screen", "virtual"}}}})),
            "Virtual Green Screen is unavailable: the engine has no chroma processor");
  f.context.chromaSettings = nullptr;
  // With no settings at all, even a plain similarity change is refused.
  f.Build();
  EXPECT_EQ(ErrorOf(f.Run({{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"similarity", 0.4}}}})),
            "the engine has no chroma key settings");
}

// Already in virtual mode, an update that touches only the similarity still runs the person-matte
// preparation once and is refused. An update that switches to kit is accepted and leaves kit mode
// set.
TEST(ChromaCommands, VirtualModeIsCheckedOnEveryUpdateThatKeepsIt) {
  Fixture f;
  f.settings.greenScreen = GreenScreenMode::Virtual;
  EXPECT_EQ(ErrorOf(f.Run({{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"similarity", 0.4}}}})),
            "Virtual Green Screen is unavailable: Virtual Green Screen needs a Mac with Apple silicon");
  EXPECT_EQ(f.backend->prepares, 1);
  EXPECT_EQ(f.RunText({{"action", "CHROMA_UPDATE"}, {"chroma_key", {{"green_screen", "kit"}}}}), R"({"success":true})");
  EXPECT_EQ(f.settings.greenScreen, GreenScreenMode::Kit);
}

// On this backend measuring is refused, and CHROMA_PEEK rejects the integer 1 because "on" must be
// a JSON boolean. A valid peek sets the shared flag.
TEST(ChromaCommands, MeasureAndPeek) {
  Fixture f;
  EXPECT_EQ(ErrorOf(f.Run({{"action", "MEASURE_PERSON_MATTE"}})), "only the Windows person matte is measured");
  EXPECT_EQ(ErrorOf(f.Run({{"action", "CHROMA_PEEK"}, {"on", 1}})), "CHROMA_PEEK needs a boolean on");
  EXPECT_EQ(f.RunText({{"action", "CHROMA_PEEK"}, {"on", true}}), R"({"success":true})");
  EXPECT_TRUE(f.peek.load());

  f.context.chromaKeyer = nullptr;
  f.context.chromaPeek = nullptr;
  // With both keyer and peek flag gone, each command names the piece it lacks.
  f.Build();
  EXPECT_EQ(ErrorOf(f.Run({{"action", "MEASURE_PERSON_MATTE"}})), "the engine has no chroma processor");
  EXPECT_EQ(ErrorOf(f.Run({{"action", "CHROMA_PEEK"}, {"on", true}})), "the engine has no preview to peek in");

  // Worked example for the measurement builder. nlohmann's default object keeps keys sorted, so
  // the dump lists full, measured, most_ms, runs_ms, start, and finally the added success.
  PersonMatteMeasurement m;
  m.measured = {256, 144};
  m.runs_ms = {4.5, 3.25};
  m.most_ms = 4.5;
  m.start = {512, 288};
  m.full = true;
  EXPECT_EQ(BuildPersonMatteMeasurementJson(m).dump(),
            R"({"full":true,"measured":[256,144],"most_ms":4.5,"runs_ms":[4.5,3.25],"start":[512,288],"success":true})");
}

// The subscription runs on its own thread against the server end of the socket pair. It pushes one
// line with the current state and then one line per change. Once the client hangs up, the call
// returns no reply, so the null json is not an object.
TEST(ChromaCommands, PersonMatteStreamSendsTheStateAndItsChanges) {
  Fixture f;
  pexon::test::SocketPair pair;
  std::thread handler([&] { EXPECT_FALSE(f.Run({{"action", "SUBSCRIBE_PERSON_MATTE"}}, pair.server).is_object()); });
  // Reads a single byte per recv so nothing past the newline is consumed; the loop also ends on
  // close or error, leaving a partial line for json::parse.
  auto readLine = [&] {
    std::string line;
    char c;
    while (::recv(pair.client, &c, 1, 0) == 1 && c != '\n') line += c;
    return json::parse(line);
  };
  const json first = readLine();
  EXPECT_EQ(first["dropped"], false);
  EXPECT_EQ(first["engine"], "2.1.0");
  // The size is null because nothing has been reported to the shared report yet.
  EXPECT_TRUE(first["size"].is_null());
  ASSERT_EQ(first["model"].size(), 2u);
  EXPECT_NE(first["model"][0].get<std::string>().find("PersonMatte.xml"), std::string::npos);
  EXPECT_NE(first["model"][1].get<std::string>().find("PersonMatte.bin"), std::string::npos);
  // Setting the shared report is what produces the second line on the stream.
  f.report->set(256, 144, true);
  const json second = readLine();
  EXPECT_EQ(second["size"], json::array({256, 144}));
  EXPECT_EQ(second["dropped"], true);
  pair.CloseClient();
  // Joining waits for the handler, which ends only once it notices that the client end is closed.
  handler.join();  // ends on the hang-up

  f.context.personMatteReport = nullptr;
  f.Build();
  // Without a report the subscription is refused at once with an ordinary error reply.
  EXPECT_EQ(ErrorOf(f.Run({{"action", "SUBSCRIBE_PERSON_MATTE"}})), "the person matte report is not initialized");
}

TEST(ChromaCommands, FlipTogglesAndIsSaved) {
  Fixture f;
  EXPECT_EQ(f.RunText({{"action", "GET_FLIP"}}), R"({"enabled":false})");
  EXPECT_EQ(f.RunText({{"action", "TOGGLE_FLIP"}}), R"({"enabled":true})");
  EXPECT_TRUE(f.flip.load());
  EXPECT_EQ(f.RunText({{"action", "GET_FLIP"}}), R"({"enabled":true})");
  // After this, the toggle still flips the live value, from true to false. The reply then carries
  // the new state with an error, and savedFlips holds both attempts.
  f.saveWorks = false;  // a failed save keeps the live value and says it was not saved
  EXPECT_EQ(f.RunText({{"action", "TOGGLE_FLIP"}}),
            R"({"enabled":false,"error":"the flip is applied but could not be saved","success":false})");
  EXPECT_FALSE(f.flip.load());
  EXPECT_EQ(f.savedFlips, (std::vector<bool>{true, false}));

  f.context.mirrorOff = nullptr;
  f.Build();
  // Without the mirrorOff flag both commands report false, and toggling has no state to change.
  EXPECT_EQ(f.RunText({{"action", "TOGGLE_FLIP"}}), R"({"enabled":false})");
  EXPECT_EQ(f.RunText({{"action", "GET_FLIP"}}), R"({"enabled":false})");
}

TEST(ChromaCommands, CameraViewIsClampedValidatedAndSaved) {
  Fixture f;
  // Defaults are zoom 1 and no pan. A SET that gives only zoom and pan_x leaves pan_y as it was.
  EXPECT_EQ(f.RunText({{"action", "GET_CAMERA_ZOOM"}}), R"({"pan_x":0.0,"pan_y":0.0,"zoom":1.0})");
  EXPECT_EQ(f.RunText({{"action", "SET_CAMERA_ZOOM"}, {"zoom", 1.5}, {"pan_x", 0.25}}),
            R"({"pan_x":0.25,"pan_y":0.0,"success":true,"zoom":1.5})");
  EXPECT_EQ(f.RunText({{"action", "GET_CAMERA_ZOOM"}}), R"({"pan_x":0.25,"pan_y":0.0,"zoom":1.5})");

  struct Case {
    json request;
    float zoom, panX, panY;
  };
  // Traced from zoom 1.5, pan_x 0.25: zoom 5 clamps to 3; pan_x -2 clamps to -1 with zoom still 3;
  // pan_y 7 clamps to 1 and zoom 0.2 rises to 1; a boolean zoom and an empty request leave zoom 1,
  // pan -1 and pan 1. Every case still answers success.
  const Case cases[] = {
      {{{"zoom", 5}}, 3.f, 0.25f, 0.f},
      {{{"pan_x", -2}}, 3.f, -1.f, 0.f},
      {{{"pan_y", 7}, {"zoom", 0.2}}, 1.f, -1.f, 1.f},
      {{{"zoom", true}}, 1.f, -1.f, 1.f},
      {json::object(), 1.f, -1.f, 1.f},
  };
  for (const Case& c : cases) {
    json request = c.request;
    request["action"] = "SET_CAMERA_ZOOM";
    const json reply = f.Run(request);
    EXPECT_EQ(reply["success"], true) << request.dump();
    EXPECT_EQ(reply["zoom"], double(c.zoom));
    std::lock_guard lock(f.view.mutex);
    EXPECT_EQ(f.view.view.zoom, c.zoom) << request.dump();
    EXPECT_EQ(f.view.view.panX, c.panX) << request.dump();
    EXPECT_EQ(f.view.view.panY, c.panY) << request.dump();
  }
  // One save from the first SET plus one per case gives 6, so even requests that change nothing
  // are saved.
  EXPECT_EQ(f.savedViews.size(), 6u);
  EXPECT_EQ(f.savedViews.back().panY, 1.f);

  // 1.1 is stored as a 32-bit float and read back widened.
  f.Run({{"action", "SET_CAMERA_ZOOM"}, {"zoom", 1.1}});
  // 1.1 has no exact 32-bit float; the stored float widened to double prints as 1.100000023841858.
  EXPECT_EQ(f.RunText({{"action", "GET_CAMERA_ZOOM"}}), R"({"pan_x":-1.0,"pan_y":1.0,"zoom":1.100000023841858})");

  // Non-finite values change nothing and are not saved; a failed save keeps the live view.
  const size_t saved = f.savedViews.size();
  // 1e39 is finite as a double but larger than the greatest 32-bit float, so it is refused as
  // non-finite and nothing is saved.
  EXPECT_EQ(f.RunText({{"action", "SET_CAMERA_ZOOM"}, {"zoom", 1e39}}), R"({"success":false,"error":"non-finite value"})");
  EXPECT_EQ(f.savedViews.size(), saved);
  f.saveWorks = false;
  // A failed save reports success false while the live view already holds the new zoom of 2.
  EXPECT_EQ(f.Run({{"action", "SET_CAMERA_ZOOM"}, {"zoom", 2}})["success"], false);
  EXPECT_EQ(f.view.view.zoom, 2.f);
  // A string is the dispatcher's error.
  EXPECT_EQ(f.Run({{"action", "SET_CAMERA_ZOOM"}, {"zoom", "2"}})["error"].get<std::string>().rfind("Internal error: ", 0),
            0u);

  f.context.cameraView = nullptr;
  f.Build();
  // Without a published view, SET answers "unavailable" and GET falls back to the defaults.
  EXPECT_EQ(f.RunText({{"action", "SET_CAMERA_ZOOM"}, {"zoom", 2}}), R"({"success":false,"error":"unavailable"})");
  EXPECT_EQ(f.RunText({{"action", "GET_CAMERA_ZOOM"}}), R"({"pan_x":0.0,"pan_y":0.0,"zoom":1.0})");
}

namespace {

// Stands in for the frame loop: answers every camera-sample request with `answer` (nothing
// answers "no picture").
class FakeTick {
 public:
  // thread_ is the last member declared, so bridge_, answer_, stop_ and answered_ are all
  // initialised before Run starts on the new thread.
  FakeTick(pexon::frame::CameraSampleBridge& bridge, std::optional<cv::Mat> answer)
      : bridge_(bridge), answer_(std::move(answer)), thread_([this] { Run(); }) {}
  // Run checks stop_ between its 2 ms sleeps, so the join waits for at most about one pass of the
  // loop.
  ~FakeTick() {
    stop_ = true;
    thread_.join();
  }
  int Answered() const { return answered_.load(); }

 private:
  // Polls the bridge every 2 ms and answers each pending request. Each request gets its own deep
  // copy of the picture, or no picture when answer_ is empty.
  void Run() {
    while (!stop_) {
      for (const auto& request : bridge_.TakeRequests()) {
        // Counted before the answer goes out: the asker may read the count as soon as it has it.
        ++answered_;
        bridge_.Complete(request, answer_ ? std::optional<cv::Mat>(answer_->clone()) : std::nullopt);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  pexon::frame::CameraSampleBridge& bridge_;
  std::optional<cv::Mat> answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A 160x120 three-channel picture. OpenCV orders the channels blue, green, red, so the screen is
// blue 60, green 180, red 40; the 60x80 block at (50,40) stands for the presenter.
cv::Mat GreenScreenWithPresenter() {
  cv::Mat picture(120, 160, CV_8UC3, cv::Scalar(60, 180, 40));
  picture(cv::Rect(50, 40, 60, 80)).setTo(cv::Scalar(90, 40, 30));
  return picture;
}

}  // namespace

// SET_UP_KEY takes six samples from the bridge and fits a key. key_color is given red first, so
// its entries are 40/255 and then 180/255, swapped from the Scalar's BGR order. The range min must
// not exceed max.
TEST(ChromaCommands, SetUpKeyFitsFromSixSamples) {
  Fixture f;
  pexon::frame::CameraSampleBridge bridge;
  f.context.sampleBridge = &bridge;
  FakeTick tick(bridge, GreenScreenWithPresenter());
  const json reply = f.Run({{"action", "SET_UP_KEY"}});
  EXPECT_EQ(tick.Answered(), 6);
  ASSERT_EQ(reply.value("result", ""), "fit") << reply.dump();
  EXPECT_TRUE(reply.at("success").get<bool>());
  ASSERT_EQ(reply.at("key_color").size(), 3u);
  EXPECT_DOUBLE_EQ(reply.at("key_color")[0].get<double>(), 40 / 255.0);  // red first
  EXPECT_DOUBLE_EQ(reply.at("key_color")[1].get<double>(), 180 / 255.0);
  EXPECT_GT(reply.at("similarity").get<double>(), 0.0);
  EXPECT_GE(reply.at("smoothness").get<double>(), 0.02);
  EXPECT_LE(reply.at("range").at("min").get<double>(), reply.at("range").at("max").get<double>());
}

TEST(ChromaCommands, SetUpKeyVerdictWithoutAScreen) {
  Fixture f;
  pexon::frame::CameraSampleBridge bridge;
  FakeTick tick(bridge, cv::Mat(48, 64, CV_8UC3, cv::Scalar(128, 128, 128)));
  // A uniform grey picture has no screen colour to fit, which is an answer with success true, not
  // an error.
  EXPECT_EQ(SetUpKeyReply(&bridge, std::chrono::milliseconds(0)), R"({"result":"no_screen","success":true})");
}

TEST(ChromaCommands, SetUpKeyGivesUpAtTheFirstMissingSample) {
  Fixture f;
  // With no sample bridge in the context, the command is refused before any sample is requested.
  EXPECT_EQ(ErrorOf(f.Run({{"action", "SET_UP_KEY"}})), "the engine takes no camera samples");

  pexon::frame::CameraSampleBridge bridge;
  {
    FakeTick tick(bridge, std::nullopt);
    EXPECT_EQ(ErrorOf(json::parse(SetUpKeyReply(&bridge, std::chrono::milliseconds(0)))),
              "the camera has no picture to set the key up from");
    // Only one request was answered, so the command stopped at the first missing picture and did
    // not ask for all six.
    EXPECT_EQ(tick.Answered(), 1);
  }
  // Nobody answers: the first request times out after 500 ms and is withdrawn.
  EXPECT_EQ(ErrorOf(json::parse(SetUpKeyReply(&bridge, std::chrono::milliseconds(0)))),
            "the camera sent no picture in time");
  // An empty queue shows that the timed-out request left nothing behind for a later frame loop to
  // answer.
  EXPECT_TRUE(bridge.TakeRequests().empty());

  bridge.Shutdown();
  // Once the bridge is shut down, a request is refused with the shutdown reason.
  EXPECT_EQ(ErrorOf(json::parse(SetUpKeyReply(&bridge, std::chrono::milliseconds(0)))),
            "the engine is shutting down");
}
