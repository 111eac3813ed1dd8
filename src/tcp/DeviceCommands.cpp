// The device family: read and follow the device snapshots, switch the capture devices on and
// off. The microphone commands join with the recording manager and the audio engine.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "device/CaptureDevices.h"
#include "device/DeviceStateStore.h"
#include "logging/Log.h"
#include "tcp/CommandTable.h"
#include "tcp/SocketIO.h"

using nlohmann::json;

namespace pexon::tcp {

namespace {

constexpr std::string_view kNoStoreReply =
    R"({"success":false,"error":"Device state store not initialized"})";
constexpr std::string_view kNoCaptureDevicesReply =
    R"({"success":false,"error":"capture devices unavailable"})";
constexpr long kStreamSendTimeoutMs = 500;
constexpr std::chrono::milliseconds kStreamWake{500};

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

void StreamDeviceEvents(const ServerScope& scope, pexon::device::DeviceStateStore& store,
                        int socket) {
  SetSendTimeout(socket, kStreamSendTimeoutMs);
  pexon::device::DeviceSnapshot snapshot = store.GetSnapshot();
  if (!SendNdjsonLine(socket, pexon::device::BuildDeviceSnapshotJson(snapshot))) return;
  std::uint64_t seen = snapshot.revision;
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

}  // namespace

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
             if (store == nullptr) return std::string(kNoStoreReply);
             StreamDeviceEvents(scope, *store, command.socket);
             return std::nullopt;
           });
  for (const char* action : {"DEVICES_START", "DEVICES_STOP"}) {
    Register(table, action, CommandGate::Token,
             [context](const Command& command) -> std::optional<std::string> {
               return SwitchCaptureDevices(context, command.action);
             });
  }
}

}  // namespace pexon::tcp
