/*
 * Builds the table of TCP commands and runs one request line through it. RunCommand takes the
 * action and token from the outline, looks up the spec, checks the token for the Token and
 * DevicesWanted gates, refuses DevicesWanted commands while capture devices are not wanted, and
 * only then parses the full JSON for gated commands before admitting streams and calling the
 * handler. DispatchCommand turns every exception from that path into an error reply. Register
 * refuses duplicate names, and BuildCommandTable fills the table family by family in a fixed
 * order.
 */
#include "tcp/CommandTable.h"

#include "tcp/PerfCommands.h"
#include "tcp/RequestOutline.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/AppContext.h"
#include "app/TCPServerContext.h"
#include "device/CaptureDevices.h"
#include "device/DeviceMode.h"
#include "logging/Log.h"
#include "scene/PreloadManager.h"
#include "scene/SceneSync.h"
#include "util/BoundedJson.h"
#include "util/ClientText.h"

namespace pexon::tcp {

namespace {

using nlohmann::json;

// Equal length and equal bytes, compared in constant time. An empty expected token admits
// nobody: the engine fails closed when no token is configured.
bool TokenMatches(const std::string& given, const std::string& expected) {
  // Checking the lengths first lets CRYPTO_memcmp read exactly expected.size() bytes from both
  // buffers.
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string> RunCommand(const CommandTable& table, const ServerScope& scope, const std::string& line,
                                      int socket, std::string_view payload, const StreamAdmission& admitStream) {
  // Read as a NUL-terminated string: an embedded NUL ends the input.
  const std::string_view text(line.c_str());
  // Action and token come from the outline; the full parse waits until the gates below have
  // passed.
  const RequestOutline outline(text);
  const std::string action = outline.Action();
  const auto it = table.find(action);
  if (it == table.end()) {
    // The name comes from an unchecked client: escaped and cut before it is logged or echoed.
    const std::string name = SanitizedClientText(action);
    PEXON_ERROR("tcp", "Unknown action: {}", name);
    return ErrorReply("Unknown action: " + name);
  }
  const CommandSpec& spec = it->second;
  // DevicesWanted needs the token too. A null context is compared against an empty token, which
  // TokenMatches always rejects.
  if (spec.gate == CommandGate::Token || spec.gate == CommandGate::DevicesWanted) {
    const std::string& expected = scope.context != nullptr ? scope.context->authToken : std::string();
    if (!TokenMatches(outline.Token(), expected)) {
      PEXON_WARN("tcp", "{}: rejected (invalid auth token)", SanitizedClientText(action));
      return std::string(kUnauthorizedReply);
    }
  }
  // This runs only after the token has passed, so an unauthenticated client gets the unauthorized
  // reply rather than devices-off. A null context or null captureDevices lets the command through.
  if (spec.gate == CommandGate::DevicesWanted && scope.context != nullptr &&
      scope.context->captureDevices != nullptr && !scope.context->captureDevices->Wanted()) {
    return std::string(kDevicesOffReply);
  }
  // Open commands never parse the line, and their request holds only the action. For the others, a
  // parse error propagates to DispatchCommand.
  const json request = spec.gate == CommandGate::Open ? json{{"action", action}} : util::ParseBoundedJson(text);
  // Admission comes after gating and parsing, so a refused or malformed request never takes a
  // stream slot. An empty admitStream admits every stream.
  if (spec.kind == CommandKind::Stream && admitStream && !admitStream()) return std::string(kTooManyStreamsReply);
  return spec.handler(Command{request, action, line, socket, payload});
}

}  // namespace

void Register(CommandTable& table, const std::string& name, CommandGate gate, CommandHandler handler,
              CommandKind kind) {
  // emplace keeps the first registration. A duplicate throws std::logic_error, which escapes
  // BuildCommandTable and so fails the server's construction.
  const bool inserted = table.emplace(name, CommandSpec{gate, std::move(handler), kind}).second;
  if (!inserted) throw std::logic_error("TCP command registered twice: " + name);
}

CommandTable BuildCommandTable(const ServerScope& scope) {
  CommandTable table;
  AddAppCommands(table, scope);
  AddCameraCommands(table, scope);
  AddCaptureSourceCommands(table, scope);
  AddChromaCommands(table, scope);
  AddDeviceCommands(table, scope);
  AddInkCommands(table, scope);
  AddOutputCommands(table, scope);
  AddPerfCommands(table, scope);
  AddPresentationCommands(table, scope);
  AddRecordingCommands(table, scope);
  AddSceneCommands(table, scope);
  return table;
}

std::string PermissionReply(const std::string& key, const pexon::devices::Permission& permission) {
  json reply;
  reply[key] = permission.granted;
  // An empty list is sent as null, e.g. {"camera":true,"unavailable":null} for the key "camera".
  reply["unavailable"] =
      permission.unavailable.empty() ? json(nullptr) : json(permission.unavailable);
  // The replace handler substitutes U+FFFD for invalid UTF-8 instead of letting dump throw.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

CommandHandler WithDeviceQueries(const ServerScope& scope, DeviceQueriesHandler body) {
  pexon::device::DeviceQueries* devices = scope.context != nullptr ? scope.context->deviceQueries : nullptr;
  return [devices, body = std::move(body)](const Command& command) -> std::optional<std::string> {
    // The pointer is taken once, when the handler is built, so a null deviceQueries gives this
    // reply on every call.
    if (devices == nullptr) return std::string(kNoDeviceQueriesReply);
    return body(*devices, command);
  };
}

pexon::device::DeviceStateStore* DeviceStore(const TCPServerContext& context) {
  return context.app != nullptr ? &context.app->store : nullptr;
}

std::uint64_t CurrentDeviceRevision(const TCPServerContext& context) {
  const pexon::device::DeviceStateStore* store = DeviceStore(context);
  // 0 stands in for a context without an app store.
  return store != nullptr ? store->GetSnapshot().revision : 0;
}

std::string DescribeClientValue(const json& value) {
  const auto counted = [](const char* what, std::size_t n, const char* unit) {
    // The unit is pluralised except for 1: "a string of 1 byte", "an object of 3 members".
    return std::string(what) + " of " + std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  switch (value.type()) {
    case json::value_t::array: {
      // A short array of plain numbers is shown as it is: bounded, and the clearest error.
      const bool flat = value.size() <= 8 && std::all_of(value.begin(), value.end(), [](const json& v) {
                          return v.is_number() || v.is_boolean() || v.is_null();
                        });
      return flat ? value.dump() : counted("an array", value.size(), "element");
    }
    case json::value_t::object: return counted("an object", value.size(), "member");
    case json::value_t::string: return counted("a string", value.get_ref<const std::string&>().size(), "byte");
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.dump();  // a scalar: no recursion, bounded length
    default: return std::string("a ") + value.type_name();
  }
}

std::string SanitizedClientText(std::string_view text, std::size_t maxBytes) {
  return pexon::util::SanitizedText(text, maxBytes);
}

std::string ErrorReply(const std::string& message) {
  json reply;
  reply["success"] = false;
  reply["error"] = message;
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::uint64_t> RefreshScene(PreloadManager* preload, pexon::sync::SceneSync* sceneSync,
                                          const std::string& sceneId) {
  // The preload is refreshed even without a SceneSync. nullopt means there is no sync; otherwise
  // the result is whatever RequeueSceneIfCurrent returns.
  if (preload != nullptr) preload->updateScene(sceneId);
  if (sceneSync == nullptr) return std::nullopt;
  return sceneSync->RequeueSceneIfCurrent(sceneId);
}

std::optional<std::string> DispatchCommand(const CommandTable& table, const ServerScope& scope,
                                           const std::string& line, int socket,
                                           std::string_view payload, const StreamAdmission& admitStream) {
  try {
    return RunCommand(table, scope, line, socket, payload, admitStream);
  } catch (const json::parse_error& e) {
    // The bytes read may hold the token: the log names only the position.
    // Neither does the reply: the library's text quotes the bytes last read.
    PEXON_ERROR("tcp", "Exception: JSON parse error {} at byte {}", e.id, e.byte);
    // The reply rebuilds the library's message prefix from just the id and byte offset.
    return ErrorReply("Internal error: [json.exception.parse_error." + std::to_string(e.id) +
                      "] parse error at byte " + std::to_string(e.byte));
  } catch (const std::exception& e) {
    PEXON_ERROR("tcp", "Exception: {}", e.what());
    // Any other exception's what() text goes into the reply unchanged.
    return ErrorReply(std::string("Internal error: ") + e.what());
  } catch (...) {
    PEXON_ERROR("tcp", "Unknown exception");
    return std::string(kInternalErrorReply);
  }
}

}  // namespace pexon::tcp
