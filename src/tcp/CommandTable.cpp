#include "tcp/CommandTable.h"

#include "tcp/PerfCommands.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/AppContext.h"
#include "app/TCPServerContext.h"
#include "device/CaptureDevices.h"
#include "device/DeviceMode.h"
#include "logging/Log.h"
#include "scene/SceneSync.h"

namespace pexon::tcp {

namespace {

using nlohmann::json;

// A member read as a string: missing reads as empty, anything but a string is a type error.
std::string StringMember(const json& request, const char* name) {
  if (!request.is_object()) (void)request.at(name);  // the library's type error for a non-object
  const auto it = request.find(name);
  if (it == request.end()) return {};
  return it->get<std::string>();
}

// Equal length and equal bytes, compared in constant time. An empty expected token admits
// nobody: the engine fails closed when no token is configured.
bool TokenMatches(const std::string& given, const std::string& expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string> RunCommand(const CommandTable& table, const ServerScope& scope,
                                      const Command& command) {
  const auto it = table.find(command.action);
  if (it == table.end()) {
    PEXON_ERROR("tcp", "Unknown action: {}", command.action);
    return ErrorReply("Unknown action: " + command.action);
  }
  const CommandSpec& spec = it->second;
  if (spec.gate == CommandGate::Token || spec.gate == CommandGate::DevicesWanted) {
    const std::string given = StringMember(command.request, "auth_token");
    const std::string& expected = scope.context != nullptr ? scope.context->authToken : std::string();
    if (!TokenMatches(given, expected)) {
      PEXON_WARN("tcp", "{}: rejected (invalid auth token)", command.action);
      return std::string(kUnauthorizedReply);
    }
  }
  if (spec.gate == CommandGate::DevicesWanted && scope.context != nullptr &&
      scope.context->captureDevices != nullptr && !scope.context->captureDevices->Wanted()) {
    return std::string(kDevicesOffReply);
  }
  return spec.handler(command);
}

}  // namespace

void Register(CommandTable& table, const std::string& name, CommandGate gate, CommandHandler handler) {
  const bool inserted = table.emplace(name, CommandSpec{gate, std::move(handler)}).second;
  if (!inserted) throw std::logic_error("TCP command registered twice: " + name);
}

CommandTable BuildCommandTable(const ServerScope& scope) {
  CommandTable table;
  AddAppCommands(table, scope);
  AddCameraCommands(table, scope);
  AddChromaCommands(table, scope);
  AddDeviceCommands(table, scope);
  AddOutputCommands(table, scope);
  AddPerfCommands(table, scope);
  AddPresentationCommands(table, scope);
  AddSceneCommands(table, scope);
  return table;
}

std::string PermissionReply(const std::string& key, const pexon::devices::Permission& permission) {
  json reply;
  reply[key] = permission.granted;
  reply["unavailable"] =
      permission.unavailable.empty() ? json(nullptr) : json(permission.unavailable);
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

pexon::device::DeviceStateStore* DeviceStore(const TCPServerContext& context) {
  return context.app != nullptr ? &context.app->store : nullptr;
}

std::uint64_t CurrentDeviceRevision(const TCPServerContext& context) {
  const pexon::device::DeviceStateStore* store = DeviceStore(context);
  return store != nullptr ? store->GetSnapshot().revision : 0;
}

std::string ErrorReply(const std::string& message) {
  json reply;
  reply["success"] = false;
  reply["error"] = message;
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::uint64_t> RefreshScene(pexon::sync::SceneSync* sceneSync, const std::string& sceneId) {
  if (sceneSync == nullptr) return std::nullopt;
  return sceneSync->RequeueSceneIfCurrent(sceneId);
}

std::optional<std::string> DispatchCommand(const CommandTable& table, const ServerScope& scope,
                                           const std::string& line, int socket,
                                           std::string_view payload) {
  try {
    // Read as a NUL-terminated string: an embedded NUL ends the input.
    const json request = json::parse(line.c_str());
    const std::string action = StringMember(request, "action");
    const Command command{request, action, line, socket, payload};
    return RunCommand(table, scope, command);
  } catch (const json::parse_error& e) {
    // The bytes read may hold the token: the log names only the position.
    PEXON_ERROR("tcp", "Exception: JSON parse error {} at byte {}", e.id, e.byte);
    return ErrorReply(std::string("Internal error: ") + e.what());
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "Exception: {}", e.what());
    return ErrorReply(std::string("Internal error: ") + e.what());
  } catch (...) {
    PEXON_ERROR("tcp", "Unknown exception");
    return std::string(kInternalErrorReply);
  }
}

}  // namespace pexon::tcp
