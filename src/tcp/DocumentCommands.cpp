// Document family: SUBSCRIBE_DOCUMENT_PAGES turns the connection into the document renderer's
// link to the engine until it ends.
#include "scene/DocumentPages.h"
#include "tcp/CommandTable.h"

namespace pexon::tcp {

void AddDocumentCommands(CommandTable& table, const ServerScope& scope) {
  Register(table, "SUBSCRIBE_DOCUMENT_PAGES", CommandGate::Token,
           [scope](const Command& command) -> std::optional<std::string> {
             const std::atomic<bool>* running = scope.running;
             pexon::documents::Serve(command.socket,
                                     [running] { return running == nullptr || running->load(); });
             return std::nullopt;
           });
}

}  // namespace pexon::tcp
