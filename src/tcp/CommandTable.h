#pragma once
// The command table: command names mapped to their gate and handler, built once when the server
// starts and read-only afterwards. Dispatch parses a request line, finds its command, applies the
// gate and runs the handler on the connection's thread, turning every failure into a reply.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

struct TCPServerContext;
class PreloadManager;

namespace pexon::devices {
struct Permission;
}
namespace pexon::device {
class DeviceQueries;
class DeviceStateStore;
}
namespace pexon::sync {
class SceneSync;
}

namespace pexon::tcp {

// What a command requires before its handler runs.
//   Open:          nothing. Only PING is open; every other command needs the token.
//   Token:         the request's auth_token must equal the engine's token. With no token
//                  configured the command is refused.
//   DevicesWanted: the token, and the capture devices wanted on.
enum class CommandGate : int { Open = 0, Token = 1, DevicesWanted = 2 };

// What a handler is given; valid only during the call.
struct Command {
  // The parsed request line. An open command (it runs without the token) is given only its
  // "action": a client without the token never has a value built from the rest of its line.
  const nlohmann::json& request;
  const std::string& action;
  const std::string& line;
  int socket;                // the connection; a handler may stream on it but never closes it
  std::string_view payload;  // the bytes after the request line's newline
};

// A client's value named for an error text without serialising it: its type, and the size of an
// array, object or string ("an array of 3 elements"). Safe for values of any depth or length.
std::string DescribeClientValue(const nlohmann::json& value);

// Text from a client made fit for a log line or reply: control characters escaped and at most
// `maxBytes` bytes of the original kept (a cut text ends in "...").
std::string SanitizedClientText(std::string_view text, std::size_t maxBytes = 64);

// A handler returns the complete reply text, or nothing when it used the connection itself.
using CommandHandler = std::function<std::optional<std::string>(const Command&)>;

// A stream keeps its connection after it has started (it sends lines until the client leaves);
// streams count against a bound of their own, not against the command connections.
enum class CommandKind : int { Reply = 0, Stream = 1 };

struct CommandSpec {
  CommandGate gate = CommandGate::Token;
  CommandHandler handler;
  CommandKind kind = CommandKind::Reply;
};

using CommandTable = std::unordered_map<std::string, CommandSpec>;

// What family registrars capture for their handlers.
struct ServerScope {
  const TCPServerContext* context = nullptr;
  const std::atomic<bool>* running = nullptr;  // handlers that wait or stream stop when false
};

// Adds a command; throws std::logic_error "TCP command registered twice: <name>" for a name
// already present (the first entry stays).
void Register(CommandTable& table, const std::string& name, CommandGate gate, CommandHandler handler,
              CommandKind kind = CommandKind::Reply);

// Builds the table from the command families, in their fixed order.
CommandTable BuildCommandTable(const ServerScope& scope);

// Asked once a stream command has passed its gate, before its handler runs: true when the
// connection may become a stream. Empty: every stream is admitted.
using StreamAdmission = std::function<bool()>;

// Runs one request line; never throws. The line is checked (syntax, nesting up to
// util::kMaxJsonDepth levels) and its gate applied before any value is built from it; a line
// nested deeper gets the reply of a line that does not parse.
std::optional<std::string> DispatchCommand(const CommandTable& table, const ServerScope& scope,
                                           const std::string& line, int socket,
                                           std::string_view payload,
                                           const StreamAdmission& admitStream = {});

// {"error":<message>,"success":false}; invalid UTF-8 in the message is replaced.
std::string ErrorReply(const std::string& message);

// Fixed replies.
inline constexpr std::string_view kUnauthorizedReply = R"({"success":false,"error":"unauthorized"})";
inline constexpr std::string_view kDevicesOffReply = R"({"success":false,"error":"devices are off"})";
inline constexpr std::string_view kInternalErrorReply = R"({"success":false,"error":"Internal error"})";
inline constexpr std::string_view kTooManyStreamsReply = R"({"success":false,"error":"too many streams are open"})";
// A device query without the device queries (a server started without them).
inline constexpr std::string_view kNoDeviceQueriesReply = R"({"success":false,"error":"unavailable"})";

// {"<key>": granted, "unavailable": reason or null}; invalid UTF-8 replaced.
std::string PermissionReply(const std::string& key, const pexon::devices::Permission& permission);

// The revision of the device store's current snapshot; 0 without a store.
std::uint64_t CurrentDeviceRevision(const TCPServerContext& context);

// A handler that asks the devices: it runs with the device queries the context hands in, and
// answers kNoDeviceQueriesReply without them.
using DeviceQueriesHandler =
    std::function<std::optional<std::string>(pexon::device::DeviceQueries& devices, const Command& command)>;
CommandHandler WithDeviceQueries(const ServerScope& scope, DeviceQueriesHandler body);

// The device state store the context reaches (the application context's), or null.
pexon::device::DeviceStateStore* DeviceStore(const TCPServerContext& context);

// Tells the engine that a stored slide changed: the preloader (when given) processes it again, and
// when it is the slide on screen scene sync queues its saved version again and the ticket of that
// request comes back. No ticket for any other slide, or without scene sync.
std::optional<std::uint64_t> RefreshScene(PreloadManager* preload, pexon::sync::SceneSync* sceneSync,
                                          const std::string& sceneId);

// Command families.
void AddAppCommands(CommandTable& table, const ServerScope& scope);
void AddCameraCommands(CommandTable& table, const ServerScope& scope);
void AddCaptureSourceCommands(CommandTable& table, const ServerScope& scope);
void AddDeviceCommands(CommandTable& table, const ServerScope& scope);
void AddInkCommands(CommandTable& table, const ServerScope& scope);
void AddChromaCommands(CommandTable& table, const ServerScope& scope);
void AddOutputCommands(CommandTable& table, const ServerScope& scope);
void AddPresentationCommands(CommandTable& table, const ServerScope& scope);
void AddRecordingCommands(CommandTable& table, const ServerScope& scope);
void AddSceneCommands(CommandTable& table, const ServerScope& scope);
void AddTranscriptionCommands(CommandTable& table, const ServerScope& scope);

}  // namespace pexon::tcp
