// The device family: read and follow the device snapshots, switch the capture devices on and
// off, list and choose microphones, store the default microphone and watch the microphone level.
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "audio/AudioEngine.h"
#include "audio/LevelMeterReader.h"
#include "device/CaptureDevices.h"
#include "device/DeviceQueries.h"
#include "device/DeviceStateStore.h"
#include "logging/Log.h"
#include "recording/RecordingManager.h"
#include "session/SessionConfig.h"
#include "tcp/CommandTable.h"
#include "tcp/SocketIO.h"

using nlohmann::json;

namespace pexon::tcp {

namespace {

constexpr std::string_view kNoStoreReply =
    R"({"success":false,"error":"Device state store not initialized"})";
constexpr std::string_view kNoCaptureDevicesReply =
    R"({"success":false,"error":"capture devices unavailable"})";
constexpr std::string_view kNoRecorderReply =
    R"({"success":false,"error":"Recording manager not initialized"})";
// Stream timing: each send may block for at most 500 ms, and the level stream polls every 33 ms.
// An idle line follows 250 ms without a level and repeats at most every 500 ms. The device stream
// wakes every 500 ms to check its client and the running flag.
constexpr long kStreamSendTimeoutMs = 500;
constexpr auto kLevelPoll = std::chrono::milliseconds(33);
constexpr auto kIdleAfterLevel = std::chrono::milliseconds(250);
constexpr auto kIdleEvery = std::chrono::milliseconds(500);
constexpr std::chrono::milliseconds kStreamWake{500};

// Both DEVICES_START and DEVICES_STOP land here, and any action other than DEVICES_START stops the
// devices. The reply names the resulting state and sets success to false, with an error, only for
// the Failed state.
std::string SwitchCaptureDevices(const TCPServerContext* context, const std::string& action) {
  if (context == nullptr || context->captureDevices == nullptr) {
    PEXON_WARN("tcp", "{}: capture devices pointer is null", action);
    return std::string(kNoCaptureDevicesReply);
  }
  const pexon::device::CaptureDevicesState state = action == "DEVICES_START"
                                                       ? context->captureDevices->Start()
                                                       : context->captureDevices->Stop();
  const bool failed = state == pexon::device::CaptureDevicesState::Failed;
  const std::string name(pexon::device::CaptureDevicesStateName(state));
  json reply{{"devices", name}, {"success", !failed}};
  if (failed) reply["error"] = "capture devices failed";
  PEXON_INFO("tcp", "{}: devices={}", action, name);
  return reply.dump();
}

// Sends the current snapshot at once, then one line per newer revision. Each wait returns within
// kStreamWake, so a client that left, a cleared running flag or a shut-down store ends the stream
// within about half a second. A failed send also ends it.
void StreamDeviceEvents(const ServerScope& scope, pexon::device::DeviceStateStore& store,
                        int socket) {
  SetSendTimeout(socket, kStreamSendTimeoutMs);
  pexon::device::DeviceSnapshot snapshot = store.GetSnapshot();
  if (!SendNdjsonLine(socket, pexon::device::BuildDeviceSnapshotJson(snapshot))) return;
  std::uint64_t seen = snapshot.revision;
  // Without a running flag the stream ends only on the other conditions.
  auto running = [&scope] { return scope.running == nullptr || scope.running->load(); };
  if (!running()) return;
  while (running()) {
    if (store.IsShutdown()) return;
    if (store.WaitForSnapshotNewerThan(seen, kStreamWake, snapshot)) {
      if (!SendNdjsonLine(socket, pexon::device::BuildDeviceSnapshotJson(snapshot))) return;
      seen = snapshot.revision;
    }
    if (PeerClosed(socket)) return;
  }
}

json AudioDevicesJson(const std::vector<pexon::AudioDeviceInfo>& devices) {
  json list = json::array();
  for (const pexon::AudioDeviceInfo& d : devices) {
    list.push_back(json{{"id", d.id}, {"name", d.name}, {"driver", d.driver}, {"is_default", d.is_default}});
  }
  return list;
}

// Picks one of three cases. It clears when clear is true or device_id is present and null. It sets
// when device_id is a non-empty string. Otherwise it fails with the missing-parameter error.
// Clearing wins over a device_id, a numeric or empty device_id counts as none, and the revision is
// 0 without a context.
std::string SetDefaultMic(const TCPServerContext* context, const json& request) {
  const auto id = request.find("device_id");
  const bool hasId = id != request.end();
  const bool clear = request.value("clear", false) || (hasId && id->is_null());
  const std::string deviceId = hasId && id->is_string() ? id->get<std::string>() : std::string();
  bool ok = false;
  std::string newDefault;
  if (clear) {
    ok = SessionConfigLoader::ClearDefaultMic();
  } else if (!deviceId.empty()) {
    ok = SessionConfigLoader::SetDefaultMic(deviceId);
    newDefault = deviceId;
  }
  // Only after the config was written does the recorder take the new default, which is empty when
  // cleared; it keeps the second preference it already had.
  RecordingManager* recorder = context != nullptr ? context->recorder : nullptr;
  if (ok && recorder != nullptr) {
    const auto preferences = recorder->getMicPreferences();
    recorder->setMicPreferences(newDefault, preferences.second);
  }
  json reply{{"revision", context != nullptr ? CurrentDeviceRevision(*context) : 0}, {"success", ok}};
  if (!ok) {
    reply["error"] = clear || !deviceId.empty()
                         ? "Failed to update default microphone"
                         : "Missing required parameter: either 'clear' or 'device_id' must be provided";
  }
  return reply.dump();
}

// A level rounded to one decimal place, half away from zero, in single precision.
float OneDecimal(float level) { return std::round(level * 10.0f) / 10.0f; }

// Polls the microphone level tap every 33 ms until the client leaves, a send fails or running
// turns false. A read with levels sends peak and rms rounded to one decimal. Without one, once 250
// ms have passed since the last level, it clears the meter window and sends running false, no
// sooner than every 500 ms. Example: if levels stop at 0 ms, idle lines go out at the first poll
// after 250 ms and again at about 760 ms.
void StreamMicLevel(const ServerScope& scope, int socket) {
  using Clock = std::chrono::steady_clock;
  SetSendTimeout(socket, kStreamSendTimeoutMs);
  pexon::audio::LevelMeterReader meter(pexon::audio::AudioEngine::instance().micLevelTap());
  // Starting lastLevel at now delays the first idle line until 250 ms after the stream opens.
  Clock::time_point lastLevel = Clock::now();
  std::optional<Clock::time_point> lastIdle;
  auto running = [&scope] { return scope.running == nullptr || scope.running->load(); };
  while (running()) {
    std::this_thread::sleep_for(kLevelPoll);
    if (PeerClosed(socket)) return;
    const Clock::time_point now = Clock::now();
    if (const auto levels = meter.read()) {
      const json line{{"peak", OneDecimal(levels->first)}, {"rms", OneDecimal(levels->second)}, {"running", true}};
      if (!SendNdjsonLine(socket, line)) return;
      lastLevel = now;
    } else if (now - lastLevel >= kIdleAfterLevel && (!lastIdle || now - *lastIdle >= kIdleEvery)) {
      meter.clearWindow();
      if (!SendNdjsonLine(socket, json{{"running", false}})) return;
      lastIdle = now;
    }
  }
}

}  // namespace

// Every device command needs the token. The two subscriptions are Stream commands and return no
// reply text once streaming, because they write to the socket themselves.
void AddDeviceCommands(CommandTable& table, const ServerScope& scope) {
  const TCPServerContext* context = scope.context;
  Register(table, "GET_DEVICE_SNAPSHOT", CommandGate::Token,
           [context](const Command&) -> std::optional<std::string> {
             pexon::device::DeviceStateStore* store =
                 context != nullptr ? DeviceStore(*context) : nullptr;
             if (store == nullptr) return std::string(kNoStoreReply);
             return pexon::device::BuildDeviceSnapshotJson(store->GetSnapshot()).dump();
           });
  Register(table, "SUBSCRIBE_DEVICE_EVENTS", CommandGate::Token,
           [scope](const Command& command) -> std::optional<std::string> {
             pexon::device::DeviceStateStore* store =
                 scope.context != nullptr ? DeviceStore(*scope.context) : nullptr;
             // A missing store is answered as an ordinary reply before any streaming starts.
             if (store == nullptr) return std::string(kNoStoreReply);
             StreamDeviceEvents(scope, *store, command.socket);
             return std::nullopt;
           },
           CommandKind::Stream);
  // One handler serves both names; it picks start or stop from the command's action.
  for (const char* action : {"DEVICES_START", "DEVICES_STOP"}) {
    Register(table, action, CommandGate::Token,
             [context](const Command& command) -> std::optional<std::string> {
               return SwitchCaptureDevices(context, command.action);
             });
  }
  // The microphone commands need the token too.
  Register(table, "LIST_AUDIO_DEVICES", CommandGate::Token,
           WithDeviceQueries(scope, [](pexon::device::DeviceQueries& devices, const Command&) -> std::optional<std::string> {
             return json{{"devices", AudioDevicesJson(devices.EnumerateInputDevices())}, {"success", true}}.dump();
           }));
  Register(table, "SELECT_AUDIO_DEVICE", CommandGate::Token,
           [context](const Command& command) -> std::optional<std::string> {
             RecordingManager* recorder = context != nullptr ? context->recorder : nullptr;
             if (recorder == nullptr) return std::string(kNoRecorderReply);
             // A missing device_id passes an empty id to the recorder. The name, when given, only
             // feeds the log line, cut to 256 bytes.
             const std::string id = command.request.value("device_id", std::string());
             const std::string name = command.request.value("device_name", std::string());
             recorder->selectAudioDevice(id);
             PEXON_INFO("recording", "Microphone selected: {}", SanitizedClientText(name.empty() ? id : name, 256));
             // context is not null here, since the recorder came from it.
             return json{{"revision", CurrentDeviceRevision(*context)}, {"success", true}}.dump();
           });
  Register(table, "SET_DEFAULT_MIC", CommandGate::Token,
           [context](const Command& command) -> std::optional<std::string> {
             return SetDefaultMic(context, command.request);
           });
  Register(table, "GET_SELECTED_AUDIO_DEVICE", CommandGate::Token,
           [context](const Command&) -> std::optional<std::string> {
             RecordingManager* recorder = context != nullptr ? context->recorder : nullptr;
             if (recorder == nullptr) return std::string(kNoRecorderReply);
             return json{{"device_id", recorder->getSelectedAudioDevice()}, {"success", true}}.dump();
           });
  // Needs nothing from the context: the level comes from the audio engine's instance, so this
  // stream starts even without a recorder or store.
  Register(table, "SUBSCRIBE_MIC_LEVEL", CommandGate::Token,
           [scope](const Command& command) -> std::optional<std::string> {
             StreamMicLevel(scope, command.socket);
             return std::nullopt;
           },
           CommandKind::Stream);
}

}  // namespace pexon::tcp
