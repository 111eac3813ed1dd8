/*
 * Registers the presentation store's manifest actions plus the CONVERT and
 * SUBSCRIBE_DOCUMENT_PAGES commands in the command table. Every manifest action is answered by
 * ManifestRequestHandler. The name list an action belongs to picks what runs afterwards: nothing,
 * reconciling the presentation with the scene sync, or re-queuing the edited scene through the
 * preload manager. Follow-ups run only with a server context and a reply whose success is true.
 * Only a page turn changes the reply text, adding what became of its queued scene.
 */
#include "tcp/PresentationCommands.h"

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/TCPServerContext.h"
#include "conversion/DocumentConverter.h"
#include "logging/Log.h"
#include "presentation/ManifestRequestHandler.h"
#include "scene/DocumentPages.h"
#include "scene/PreloadManager.h"
#include "scene/SceneSync.h"

namespace pexon::tcp {

namespace {

using nlohmann::json;

// A member read as a string: missing reads as empty, another type throws.
std::string StringMember(const json& object, const char* name) { return object.value(name, std::string()); }

// Only the boolean true counts: a missing member, the string "true" or the number 1 all read as
// failure.
bool Succeeded(const json& reply) {
  const auto success = reply.find("success");
  return success != reply.end() && success->is_boolean() && success->get<bool>();
}

// SAVE_PRESENTATION carries the id inside request.presentation, the other edits as pid; when
// neither is present, the empty pid is still passed to ReconcilePresentation.
void ReconcileEditedPresentation(const TCPServerContext& context, const std::string& action, const json& request,
                                 const json& reply) {
  if (context.sceneSync == nullptr || context.compositor == nullptr || !Succeeded(reply)) return;
  std::string pid;
  if (action == "SAVE_PRESENTATION") {
    const auto presentation = request.find("presentation");
    if (presentation != request.end()) pid = StringMember(*presentation, "id");
  } else {
    pid = StringMember(request, "pid");
  }
  context.sceneSync->ReconcilePresentation(pid, *context.compositor);
}

// A page turn moves every layer of the document: other slides that showed it and are on screen
// are queued again.
void FollowPageTurnInSiblingScenes(const TCPServerContext& context, const json& request, const json& reply) {
  // Scene ids come from the reply's changed_scene_ids, an empty array when absent. Non-string or
  // empty entries and the turned slide itself are skipped; RefreshEditedScene re-queues the turned
  // slide after this returns.
  if (context.preload == nullptr) return;
  const std::string sid = StringMember(request, "sid");
  const json changed = reply.value("changed_scene_ids", json::array());
  if (!changed.is_array()) return;
  for (const json& entry : changed) {
    if (!entry.is_string()) continue;
    const std::string& sceneId = entry.get_ref<const std::string&>();
    if (sceneId.empty() || sceneId == sid) continue;
    // A sibling not on screen only loses its cached copy, so it is rebuilt when next shown; a live
    // one is re-queued at once.
    if (!context.preload->isActiveScene(sceneId)) {
      context.preload->dropCachedScene(sceneId);
    } else if (RefreshScene(context.preload, context.sceneSync, sceneId)) {
      PEXON_INFO("general", "UPDATE_LAYER_PAGE - live sibling scene re-queued: {}", sceneId);
    }
  }
}

std::string RefreshEditedScene(const TCPServerContext& context, const std::string& action, const json& request,
                               std::string reply) {
  // The reply is parsed only to read success and, for a page turn, to add the outcome; every other
  // path returns the original text untouched.
  json parsed = json::parse(reply);
  if (!Succeeded(parsed)) return reply;
  const bool pageTurn = action == "UPDATE_LAYER_PAGE";
  if (pageTurn) FollowPageTurnInSiblingScenes(context, request, parsed);
  // Sibling following runs before this check because it tests the preload pointer itself.
  if (context.preload == nullptr) return reply;

  // slideID wins over sid: {"slideID":"a","sid":"b"} refreshes "a".
  std::string sceneId = StringMember(request, "slideID");
  if (sceneId.empty()) sceneId = StringMember(request, "sid");
  if (sceneId.empty()) {
    PEXON_WARN("general", "slideID/sid is empty, cannot update cache");
    return reply;
  }
  const std::optional<std::uint64_t> ticket = RefreshScene(context.preload, context.sceneSync, sceneId);
  // No ticket means nothing was queued, so there is no outcome to wait for.
  if (!ticket) return reply;
  PEXON_INFO("general", "{} - queued canonical scene for immediate render: {}", action, sceneId);
  if (!pageTurn) return reply;

  // Only a page turn waits, blocking this connection's thread for up to kPageTurnOutcomeWait (125
  // s); the reply is re-serialised with outcome, plus error when the scene failed.
  const pexon::sync::SceneOutcome outcome = context.sceneSync->AwaitOutcome(*ticket, kPageTurnOutcomeWait);
  parsed["outcome"] = pexon::sync::SceneOutcomeName(outcome.code);
  if (outcome.code == pexon::sync::SceneOutcomeCode::Failed) parsed["error"] = outcome.error;
  return parsed.dump();
}

}  // namespace

void RegisterManifestActions(CommandTable& table, const TCPServerContext* context,
                             std::span<const char* const> names, ManifestFollowUp followUp) {
  // Each handler captures the context pointer and follow-up by value; a null context skips every
  // follow-up and returns the handler's reply as is.
  for (const char* name : names) {
    Register(table, name, CommandGate::Token,
             [context, followUp](const Command& command) -> std::optional<std::string> {
               std::string reply = ManifestRequestHandler::HandleRequest(command.request);
               if (context == nullptr) return reply;
               switch (followUp) {
                 case ManifestFollowUp::None:
                   return reply;
                 case ManifestFollowUp::ReconcilePresentation:
                   ReconcileEditedPresentation(*context, command.action, command.request, json::parse(reply));
                   return reply;
                 case ManifestFollowUp::RefreshEditedScene:
                   return RefreshEditedScene(*context, command.action, command.request, std::move(reply));
               }
               // Reached only for a followUp value outside the three enumerators, such as an int
               // cast to the enum.
               return reply;
             });
  }
}

void AddPresentationCommands(CommandTable& table, const ServerScope& scope) {
  RegisterManifestActions(table, scope.context, kSelfContainedManifestActions, ManifestFollowUp::None);
  RegisterManifestActions(table, scope.context, kPresentationEditManifestActions,
                          ManifestFollowUp::ReconcilePresentation);
  RegisterManifestActions(table, scope.context, kSceneEditManifestActions, ManifestFollowUp::RefreshEditedScene);
  // Blocks this connection's thread until the conversion has ended (or waited its turn).
  Register(table, "CONVERT", CommandGate::Token, [](const Command& command) -> std::optional<std::string> {
    return pexon::conversion::ProcessConvertRequest(command.request);
  });
  Register(table, "SUBSCRIBE_DOCUMENT_PAGES", CommandGate::Token,
           [scope](const Command& command) -> std::optional<std::string> {
             // A null running flag makes the keep-serving predicate always true; the handler
             // itself returns no reply text.
             const std::atomic<bool>* running = scope.running;
             pexon::documents::Serve(command.socket, [running] { return running == nullptr || running->load(); });
             return std::nullopt;
           },
           CommandKind::Stream);
}

}  // namespace pexon::tcp
