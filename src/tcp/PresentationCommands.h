#pragma once
// The presentation family: the presentation store's actions, answered by its request handler,
// and the link of the document renderer. After an edit that succeeded the engine catches up by
// itself: an edited presentation is reconciled with the scene on screen, an edited slide on
// screen is queued again at once, and a page turn also re-queues the other live slides of that
// document and answers with what became of the queued scene.
#include <array>
#include <chrono>
#include <span>

#include "tcp/CommandTable.h"

namespace pexon::tcp {

// What runs after a manifest action that succeeded.
enum class ManifestFollowUp : int { None = 0, ReconcilePresentation = 1, RefreshEditedScene = 2 };

inline constexpr std::array<const char*, 19> kSelfContainedManifestActions = {
    "LIST_PRESENTATIONS", "GET_PRESENTATION",  "GET_SLIDE",       "GET_TEMPLATES",       "CREATE_PRESENTATION",
    "UPDATE_PRESENTATION_TITLE", "UPDATE_LAST_OPENED", "ADD_SLIDE", "REMOVE_PARKED_LAYER", "CLONE_PRESENTATION",
    "GET_PREVIEW",        "GET_PREVIEW_META",  "GET_ALL_PREVIEWS", "LIST_TAGS",           "CREATE_TAG",
    "UPDATE_TAG",         "DELETE_TAG",        "GET_TAG_USAGE",   "UPDATE_PRESENTATION_TAGS"};

inline constexpr std::array<const char*, 4> kPresentationEditManifestActions = {
    "SAVE_PRESENTATION", "DELETE_SLIDE", "DELETE_PRESENTATION", "PROMOTE_SESSION"};

inline constexpr std::array<const char*, 10> kSceneEditManifestActions = {
    "UPDATE_TEMPLATE",      "SET_LAYER",          "CLEAR_LAYER",         "USE_PARKED_LAYER",
    "UPDATE_LAYER_PAGE",    "UPDATE_SLIDE_META",  "UPDATE_LAYER_PRESETS", "UPDATE_LAYOUT_PRESET",
    "UPDATE_WEBCAM_PRESETS", "SET_SCENE_PLACEMENT"};

// How long a page turn waits for the scene it queued to reach the screen.
inline constexpr std::chrono::milliseconds kPageTurnOutcomeWait{125000};

// Registers each name (token-gated) with the request handler and the follow-up.
void RegisterManifestActions(CommandTable& table, const TCPServerContext* context,
                             std::span<const char* const> names, ManifestFollowUp followUp);

}  // namespace pexon::tcp
