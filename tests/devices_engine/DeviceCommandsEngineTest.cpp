// The device and camera commands of a running engine over 127.0.0.1, in the stand-in and off
// device modes: starting the devices, the stand-in camera's pace, the default camera in the
// devices file with its device event, the move of old session choices, and invalid modes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"
#include "support/Loopback.h"
#include "support/TokenEngine.h"
#include "support/Wait.h"
#include "support/Files.h"

using pexon::test::ReadWholeFile;
using namespace std::chrono_literals;
using nlohmann::json;
using pexon::test::EngineOptions;
using pexon::test::EngineProcess;
using pexon::test::TokenEngine;

namespace {

// The token every TokenEngine below is started with.
constexpr const char* kToken = "device-tok-1";

using Client = pexon::test::LoopbackClient;

// Builds engine options with only the device mode set; the tests add paths where they need them.
EngineOptions Mode(const char* mode) {
  EngineOptions options;
  options.env["PEXON_DEVICES"] = mode;
  return options;
}

// Polls the snapshot (20 s at most) until the camera state is `state` (and, when asked, an
// error is published).
json AwaitCameraState(TokenEngine& e, const std::string& state, bool withError = false) {
  // Eventually's result is ignored here. Callers get the last snapshot read, whatever its state,
  // and check it themselves.
  json snapshot;
  pexon::test::Eventually([&] {
    snapshot = e.AskAction("GET_DEVICE_SNAPSHOT");
    return snapshot.contains("camera_state") && snapshot["camera_state"].is_object() &&
           snapshot["camera_state"].value("state", "") == state &&
           (!withError || snapshot["last_error"].is_object());
  });
  return snapshot;
}

// Returns the count of published camera pictures from a CAMERA_STATUS reply.
std::int64_t PublishedPictures(const json& status) {
  return status["camera_pictures"]["published"].get<std::int64_t>();
}

TEST(DeviceCommands, StandInCameraGoesLiveAndKeepsItsPace) {
  TokenEngine e(Mode("stand-in"), kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();

  // Switches are refused while the devices are off.
  EXPECT_EQ(e.SendAction("CAMERA_SWITCH_BY_ID", {{"unique_id", "stand-in-camera"}}),
            R"({"success":false,"error":"devices are off"})");

  // DEVICES_START answers "opening" at once. The camera going live is awaited by polling the
  // snapshot.
  EXPECT_EQ(e.AskAction("DEVICES_START"), (json{{"devices", "opening"}, {"success", true}}));
  const json snapshot = AwaitCameraState(e, "live");
  ASSERT_TRUE(snapshot.is_object()) << e.engine.Stdout() << e.engine.Stderr();
  ASSERT_EQ(snapshot["camera_state"]["state"], "live") << snapshot.dump();
  EXPECT_EQ(snapshot["selected_camera"]["unique_id"], "stand-in-camera");

  const json list = e.AskAction("CAMERA_LIST");
  ASSERT_EQ(list["cameras"].size(), 1u);
  EXPECT_EQ(list["cameras"][0]["active"], true);
  EXPECT_EQ(list["cameras"][0]["transport"], "unknown");

  // About 30 pictures a second. A loaded machine may delay the pacer, which then skips pictures
  // rather than bursting: pictures keep flowing, and there are never more than 30 a second over
  // the time between sending the first status request and reading the second reply.
  const auto askedFirst = std::chrono::steady_clock::now();
  const json before = e.AskAction("CAMERA_STATUS");
  json after;
  EXPECT_TRUE(pexon::test::Eventually([&] {
    after = e.AskAction("CAMERA_STATUS");
    return PublishedPictures(after) - PublishedPictures(before) >= 10;
  })) << after.dump();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - askedFirst).count();
  const auto pictures = PublishedPictures(after) - PublishedPictures(before);
  // The limit truncates 30 pictures a second over the measured time and adds 2. For example, 0.55
  // s gives 30 x 0.55 = 16.5, truncated to 16, so at most 18 pictures.
  EXPECT_LE(pictures, static_cast<std::int64_t>(30 * seconds) + 2) << after.dump() << " in " << seconds << " s";
  EXPECT_EQ(after["capturing"], true);
  EXPECT_EQ(after["camera_name"], "Stand-in camera");
  EXPECT_EQ(after["camera_index"], 0);

  // A switch without unique_id names the missing parameter.
  const json missing = e.AskAction("CAMERA_SWITCH_BY_ID");
  // The reply still carries error code 10, an empty unique_id and the unchanged active index 0.
  EXPECT_EQ(missing["error_code"], 10);
  EXPECT_EQ(missing["error_message"], "Missing required parameter: unique_id");
  EXPECT_EQ(missing["unique_id"], "");
  EXPECT_EQ(missing["active_index"], 0);
  // Switching by the camera's name succeeds and reports that the camera was recovered by name.
  const json byName = e.AskAction("CAMERA_SWITCH_BY_HINTS", {{"camera_name", "Stand-in camera"}});
  EXPECT_EQ(byName["success"], true);
  EXPECT_EQ(byName["recovered_by_name"], true);

  // Stopping the devices brings the camera state back to off.
  EXPECT_EQ(e.AskAction("DEVICES_STOP")["success"], true);
  EXPECT_EQ(AwaitCameraState(e, "off")["camera_state"]["state"], "off");
}

TEST(DeviceCommands, DefaultCameraIsSavedAndPushedAsADeviceEvent) {
  TokenEngine e(Mode("stand-in"), kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();

  // The subscription's first line gives the current revision, which the pushed event must exceed.
  Client stream(e.port);
  stream.Write(e.Line({{"action", "SUBSCRIBE_DEVICE_EVENTS"}}));
  const json first = json::parse(stream.ReadLine());

  const auto asked = std::chrono::steady_clock::now();
  const json reply = e.AskAction("SET_DEFAULT_CAMERA", {{"unique_id", "stand-in-camera"}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const std::string line = stream.ReadLine();
  const auto waited = std::chrono::steady_clock::now() - asked;
  ASSERT_FALSE(line.empty());
  const json event = json::parse(line);
  EXPECT_GT(event["revision"].get<std::uint64_t>(), first["revision"].get<std::uint64_t>());
  EXPECT_EQ(event["default_camera"]["unique_id"], "stand-in-camera");
  // Pushed at once, not held until a later wake or request; generous for a loaded machine.
  EXPECT_LT(waited, 5s);

  // The file holds the camera's name and id, pretty-printed with a two-space indent and a final
  // newline. No .tmp file may be left next to it.
  EXPECT_EQ(ReadWholeFile(e.engine.storage() / ".devices.json"),
            "{\n  \"default_camera\": \"Stand-in camera\",\n  \"default_camera_id\": "
            "\"stand-in-camera\"\n}\n");
  EXPECT_FALSE(std::filesystem::exists(e.engine.storage() / ".devices.json.tmp"));

  // An unknown id is refused, and a request without unique_id, camera_name or clear names all
  // three. A null unique_id clears the default and leaves an empty object in the file.
  const json unknown = e.AskAction("SET_DEFAULT_CAMERA", {{"unique_id", "nope"}});
  EXPECT_EQ(unknown["error"], "Camera not found");
  EXPECT_EQ(e.AskAction("SET_DEFAULT_CAMERA")["error"],
            "Missing required parameter: 'unique_id', 'camera_name', or 'clear'");
  EXPECT_EQ(e.AskAction("SET_DEFAULT_CAMERA", {{"unique_id", nullptr}})["success"], true);
  EXPECT_EQ(ReadWholeFile(e.engine.storage() / ".devices.json"), "{}\n");
}

TEST(DeviceCommands, OldSessionChoicesMoveIntoTheDevicesFile) {
  pexon::test::TempDir home;
  // The engine runs with its own home and storage folders, so .session.json can be written before
  // start-up.
  EngineOptions options = Mode("stand-in");
  options.home = home.path();
  options.storage = home.path() / "storage";
  std::filesystem::create_directories(options.storage);
  std::ofstream(options.storage / ".session.json")
      << R"({"camera_id": "cam-7", "default_mic_id": "mic-2", "language": "de"})";
  TokenEngine e(options, kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  EXPECT_NE(e.engine.Stdout().find(
                "Copied the camera and microphone choices from .session.json into .devices.json"),
            std::string::npos);
  // Only the camera and microphone keys are copied; "language" stays out of .devices.json.
  EXPECT_EQ(json::parse(ReadWholeFile(options.storage / ".devices.json")),
            (json{{"camera_id", "cam-7"}, {"default_mic_id", "mic-2"}}));
}

TEST(DeviceCommands, OffModeRefusesWithItsReason) {
  TokenEngine e(Mode("off"), kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();
  // In off mode the permission replies carry the mode as the reason, and video effects are
  // unsupported, though showing them still succeeds. The camera list is empty, and the virtual
  // camera is logged as unavailable at start-up.
  EXPECT_EQ(e.SendAction("CHECK_CAMERA_PERMISSION"),
            R"({"permitted":false,"unavailable":"PEXON_DEVICES=off"})");
  EXPECT_EQ(e.SendAction("REQUEST_CAMERA_PERMISSION"),
            R"({"granted":false,"unavailable":"PEXON_DEVICES=off"})");
  EXPECT_EQ(e.SendAction("GET_VIDEO_EFFECTS"), R"({"supported":false})");
  EXPECT_EQ(e.SendAction("SHOW_VIDEO_EFFECTS"), R"({"success":true})");
  EXPECT_EQ(e.SendAction("CAMERA_LIST"), R"({"cameras":[],"success":true})");
  EXPECT_NE(e.engine.Stdout().find("  VCam: unavailable (PEXON_DEVICES=off)"), std::string::npos);

  e.AskAction("DEVICES_START");
  // Off mode ends in no_camera with reason unavailable and a published error, so both are awaited.
  const json snapshot = AwaitCameraState(e, "no_camera", true);
  ASSERT_TRUE(snapshot.is_object()) << e.engine.Stdout() << e.engine.Stderr();
  EXPECT_EQ(snapshot["camera_state"]["reason"], "unavailable") << snapshot.dump();
  // The no-camera picture ships beside the engine, so the off camera shows it with error 11.
  ASSERT_TRUE(snapshot["last_error"].is_object()) << snapshot.dump();
  EXPECT_EQ(snapshot["last_error"]["code"], 11) << snapshot.dump();
  EXPECT_EQ(snapshot["last_error"]["message"], "PEXON_DEVICES=off");
  const json status = e.AskAction("CAMERA_STATUS");
  // The off camera reports capturing while it shows the picture, with no cameras counted.
  EXPECT_EQ(status["capturing"], true);
  EXPECT_EQ(status["camera_count"], 0);
}

// Returns true if any /dev entry's name starts with "video"; rfind from position 0 is a prefix
// test.
bool HasVideoNodes() {
  for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
    if (entry.path().filename().string().rfind("video", 0) == 0) return true;
  }
  return false;
}

// Whether the texts appear in the log in this order.
bool LoggedInOrder(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    at = log.find(text, at);
    if (at == std::string::npos) return false;
    at += text.size();
  }
  return true;
}

TEST(DeviceCommands, RealModeWithoutACameraShowsTheFallbackAndStopsCleanly) {
  // Real mode lacks a camera only on a machine with no video nodes, so the test is skipped on any
  // other machine.
  if (HasVideoNodes()) GTEST_SKIP() << "this machine has video nodes";
  TokenEngine e(Mode("real"), kToken);
  ASSERT_NE(e.port, 0) << e.engine.Stdout();

  EXPECT_EQ(e.AskAction("DEVICES_START")["success"], true);
  ASSERT_TRUE(e.engine.WaitForStdout("  Action thread running", 20s)) << e.engine.Stdout();
  const std::string started = e.engine.Stdout();
  EXPECT_NE(started.find("  Available cameras:"), std::string::npos);
  // Start-up without cameras must log that it awaits a runtime selection before the action thread
  // starts. It must then show the fallback and set error 11 before the thread is running.
  EXPECT_TRUE(LoggedInOrder(started, {"No cameras found during initialization; starting without "
                                      "a camera and awaiting runtime selection",
                                      "Action thread started"}))
      << started;
  EXPECT_TRUE(LoggedInOrder(started, {"No camera available, showing fallback image",
                                      "SetError: code=11 msg=No camera connected",
                                      "  Action thread running"}))
      << started;
  // This text must not appear anywhere in the real-mode log.
  EXPECT_EQ(started.find("real camera is not available"), std::string::npos);

  EXPECT_EQ(e.SendAction("CAMERA_LIST"), R"({"cameras":[],"success":true})");
  const json status = e.AskAction("CAMERA_STATUS");
  EXPECT_EQ(status["capturing"], true) << status.dump();
  EXPECT_EQ(status["error_code"], 11) << status.dump();
  // Real mode reports capturing with error 11, "No camera connected", and, unlike off mode,
  // reports camera permission as granted.
  EXPECT_EQ(status["error_message"], "No camera connected") << status.dump();
  EXPECT_EQ(e.AskAction("CHECK_CAMERA_PERMISSION")["permitted"], true);
  EXPECT_EQ(e.SendAction("GET_VIDEO_EFFECTS"), R"({"supported":false})");
  EXPECT_EQ(e.SendAction("SHOW_VIDEO_EFFECTS"), R"({"success":true})");
  // The panel request's log line may come after the reply, so it is awaited.
  EXPECT_TRUE(e.engine.WaitForStdout("SHOW_VIDEO_EFFECTS: panel requested on the main queue", 20s));

  EXPECT_EQ(e.AskAction("DEVICES_STOP")["success"], true);
  ASSERT_TRUE(e.engine.WaitForStdout("Action thread exiting normally", 20s)) << e.engine.Stdout();
  // "Stopped" may be logged after the thread's exit line, so the whole order is polled.
  ASSERT_TRUE(pexon::test::Eventually([&] {
    return LoggedInOrder(e.engine.Stdout(), {"Stopping action thread...",
                                             "Action thread exiting normally", "Stopped"});
  })) << e.engine.Stdout();
}

TEST(DeviceCommands, InvalidDeviceModeEndsStartUpWith108) {
  // The mode is matched case-sensitively, so "Off" is invalid. A bare EngineProcess is used
  // because start-up must fail: the process exits on its own with code 108, and its log names the
  // three valid modes.
  EngineProcess engine(Mode("Off"));
  const auto status = engine.Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 108);
  EXPECT_NE(engine.Stdout().find("INVALID ARGUMENT: PEXON_DEVICES=Off: expected real, stand-in or off"),
            std::string::npos)
      << engine.Stdout();
}

}  // namespace
