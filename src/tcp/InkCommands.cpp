// The ink command: INK_STREAM turns its connection into the page's ink stream, over the board of
// the compositor.
#include <optional>
#include <string>

#include "app/TCPServerContext.h"
#include "composite/CompositeEngine.h"
#include "ink/InkStream.h"
#include "tcp/CommandTable.h"

namespace pexon::tcp {

void AddInkCommands(CommandTable& table, const ServerScope& scope) {
  Register(table, "INK_STREAM", CommandGate::Token, [scope](const Command& command) -> std::optional<std::string> {
    CompositeEngine* compositor = scope.context != nullptr ? scope.context->compositor : nullptr;
    if (compositor == nullptr) return std::string(R"({"success":false,"error":"Composite engine not initialized"})");
    static const std::atomic<bool> kAlwaysRunning{true};
    const std::atomic<bool>& running = scope.running != nullptr ? *scope.running : kAlwaysRunning;
    pexon::ink::ServeInkStream(command.socket, command.payload, compositor->inkBoard(), running);
    return std::nullopt;
  }, CommandKind::Stream);
}

}  // namespace pexon::tcp
