// The engine's sound and microphones over 127.0.0.1: the start-up and shutdown order of the audio
// engine, the microphone commands, the warm microphone with the devices on, the level stream, and
// a playback device the engine cannot use.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/TokenEngine.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;

namespace {

// The token every Engine below is started with.
constexpr const char* kToken = "audio-tok-1";

// An engine whose devices are in `mode`.
struct Engine : pexon::test::TokenEngine {
  // PEXON_DEVICES is set after the caller's variables are moved in, so the mode overrides any
  // PEXON_DEVICES given in env.
  explicit Engine(const char* mode, std::map<std::string, std::optional<std::string>> env = {})
      : TokenEngine(Options(mode, std::move(env)), kToken) {}
  static EngineOptions Options(const char* mode, std::map<std::string, std::optional<std::string>> env) {
    EngineOptions options;
    options.env = std::move(env);
    options.env["PEXON_DEVICES"] = mode;
    return options;
  }
};

// Each text appears in `log`, in this order.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
  // Each search starts where the previous text ended, so the texts must occur in this order
  // without overlapping. The ASSERT in this void helper returns only from the helper: the first
  // missing text ends the checks here, while the calling test runs on.
  std::size_t at = 0;
  for (const std::string& text : texts) {
    const std::size_t found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << log;
    at = found + text.size();
  }
}

// A period of 480 frames times 3 periods is 1440 frames, which is 30000 us at 48000 Hz. The
// preroll of 3072 frames is 64000 us, the two together make 94000 us, and the FIFO's 15360 frames
// are five prerolls. The prerolled line is matched only up to its colon, and the recorder's line
// must come after all the audio lines.
const std::vector<std::string> kStartupOrder = {
    "[AudioEngine] Audio backend: Null",
    "[AudioEngine] Output FIFO initialized: 15360 frames (2 ch), preroll 3072 frames",
    "[AudioEngine] Playback device: 48000 Hz, 2 ch (internal: 48000 Hz, 2 ch, period=480, periods=3)",
    "[AudioEngine] Output ring latency (latency B) = 30000 us; +FIFO preroll 64000 us -> timeline output latency = "
    "94000 us",
    "[AudioEngine] Mixer thread started",
    "[AudioEngine] Output FIFO prerolled: ",
    "[AudioEngine] Playback started",
    "RecordingManager initialized",
};

class AudioEngineModes : public ::testing::TestWithParam<const char*> {};

// In both device modes the full audio start-up must be logged before the recorder's line. After
// SIGTERM, the mixer must stop and the audio engine shut down before "Exit.".
TEST_P(AudioEngineModes, StartsBeforeTheRecorderAndStopsBeforeExit) {
  Engine e(GetParam());
  ASSERT_GT(e.port, 0) << e.engine.Stdout();
  ExpectInOrder(e.engine.Stdout(), kStartupOrder);
  e.engine.Signal(SIGTERM);
  ASSERT_TRUE(e.engine.Wait(20s).has_value());
  ExpectInOrder(e.engine.Stdout(),
                {"[AudioEngine] Mixer thread stopped", "[AudioEngine] Shutdown", "Exit."});
}

INSTANTIATE_TEST_SUITE_P(Devices, AudioEngineModes, ::testing::Values("stand-in", "off"));

TEST(AudioEngineEngine, StandInMicrophoneIsListedChosenKeptWarmAndRemembered) {
  Engine e("stand-in");
  ASSERT_GT(e.port, 0);
  EXPECT_EQ(e.SendAction("LIST_AUDIO_DEVICES"),
            R"({"devices":[{"driver":"null","id":"stand-in-microphone","is_default":true,"name":"Stand-in microphone"}],"success":true})");
  // No microphone is selected until the devices start.
  EXPECT_EQ(e.SendAction("GET_SELECTED_AUDIO_DEVICE"), R"({"device_id":"","success":true})");
  // The microphone commands need the token.
  for (const char* action : {"LIST_AUDIO_DEVICES", "SELECT_AUDIO_DEVICE", "SET_DEFAULT_MIC", "GET_SELECTED_AUDIO_DEVICE",
                             "SUBSCRIBE_MIC_LEVEL"}) {
    // Sent through AskEngine, the request has no auth_token field, and each microphone command
    // must be refused in exactly the same way.
    EXPECT_EQ(pexon::test::AskEngine(e.engine, e.port, json{{"action", action}}.dump() + "\n"),
              R"({"success":false,"error":"unauthorized"})")
        << action;
  }

  json started = json::parse(e.SendAction("DEVICES_START"));
  EXPECT_TRUE(started["success"].get<bool>());
  ASSERT_TRUE(e.engine.WaitForStdout("[Devices] On: camera and mic", 20s)) << e.engine.Stdout();
  EXPECT_NE(e.engine.Stdout().find("Mic monitoring warm-started (device='stand-in-microphone')"), std::string::npos);
  EXPECT_EQ(e.SendAction("GET_SELECTED_AUDIO_DEVICE"), R"({"device_id":"stand-in-microphone","success":true})");
  std::ifstream file(e.engine.storage() / ".devices.json");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find(R"("last_used_mic_id": "stand-in-microphone")"), std::string::npos) << text.str();

  const json missing = json::parse(e.SendAction("SET_DEFAULT_MIC"));
  // The expected object copies the revision from the reply, since its value is not fixed. The next
  // check makes sure it is an unsigned number.
  EXPECT_EQ(missing.dump(), json({{"error", "Missing required parameter: either 'clear' or 'device_id' must be provided"},
                                  {"revision", missing["revision"]},
                                  {"success", false}})
                                .dump());
  EXPECT_TRUE(missing["revision"].is_number_unsigned());
  const json set = json::parse(e.SendAction("SET_DEFAULT_MIC", {{"device_id", "stand-in-microphone"}}));
  EXPECT_TRUE(set["success"].get<bool>());
}

TEST(AudioEngineEngine, MicLevelStreamIdlesUntilTheDevicesStartThenFollowsTheVoice) {
  Engine e("stand-in");
  ASSERT_GT(e.port, 0);
  pexon::test::LoopbackClient stream(e.port);
  // Before DEVICES_START the stream sends {"running":false} lines, and two of them are read.
  ASSERT_TRUE(stream.Write(e.Line({{"action", "SUBSCRIBE_MIC_LEVEL"}})));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(stream.ReadLine(), R"({"running":false})");

  EXPECT_TRUE(json::parse(e.SendAction("DEVICES_START"))["success"].get<bool>());
  float loudest = -200.0f;
  bool silent = false;
  bool running = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Reads until both a peak above -12.5 and a fully silent line, with peak and rms both at -100,
  // have been seen, or until 30 s pass. Lines with running false are skipped.
  while (std::chrono::steady_clock::now() < deadline && !(loudest > -12.5f && silent)) {
    const std::string text = stream.ReadLine();
    ASSERT_FALSE(text.empty()) << "the stream ended";
    const json line = json::parse(text);
    if (!line["running"].get<bool>()) continue;
    running = true;
    const float peak = line["peak"].get<float>();
    loudest = std::max(loudest, peak);
    silent |= peak == -100.0f && line["rms"].get<float>() == -100.0f;
  }
  EXPECT_TRUE(running);
  // The loudest peak must lie within 0.15 of -12.
  EXPECT_NEAR(loudest, -12.0f, 0.15f);
  EXPECT_TRUE(silent);
}

TEST(AudioEngineEngine, OffDevicesOpenTheCameraWithoutAMicrophone) {
  Engine e("off");
  ASSERT_GT(e.port, 0);
  // In off mode no microphone is listed. Starting the devices opens the camera alone, with a log
  // line saying that recording needs a mic.
  EXPECT_EQ(e.SendAction("LIST_AUDIO_DEVICES"), R"({"devices":[],"success":true})");
  e.SendAction("DEVICES_START");
  EXPECT_TRUE(e.engine.WaitForStdout("[Devices] On: camera only, the mic did not open (recording needs one)", 20s))
      << e.engine.Stdout();
}

TEST(AudioEngineEngine, AnUnusablePlaybackDeviceLeavesTheEngineSilentButRunning) {
  // Setting PEXON_NULL_AUDIO_CLIENT_RATE to 44100 makes the playback device report 44100 Hz, which
  // the engine refuses. Start-up still reaches the recorder, but playback is never started.
  Engine e("stand-in", {{"PEXON_NULL_AUDIO_CLIENT_RATE", "44100"}});
  ASSERT_GT(e.port, 0) << e.engine.Stdout();
  const std::string out = e.engine.Stdout();
  ExpectInOrder(out, {"[AudioEngine] Unsupported device geometry: got 44100 Hz, 2 ch",
                      "AudioEngine init failed -- playback will be silent", "RecordingManager initialized"});
  EXPECT_EQ(out.find("[AudioEngine] Playback started"), std::string::npos);
}

}  // namespace
