#pragma once
// Answers the presentation store's commands: reads the request's members, calls the repository,
// the manifest storage, the tag store or the template configuration, and builds one compact JSON
// reply with `success` and, on failure, `error` (and `status` 400, 404 or 409 where named).
// Keeps no state; any number of requests may run at once on different threads.
#include <string>

#include <nlohmann/json.hpp>

#include "presentation/SceneData.h"

class ManifestRequestHandler {
 public:
  // The reply to one request; no exception leaves it.
  static std::string HandleRequest(const nlohmann::json& request);
  // The presentation's header members and its slides.
  static nlohmann::json PresentationToResponse(const PresentationData& presentation);
  // The content of a SET_LAYER request's `layer` member.
  static SceneLayer ParseLayerFromRequest(const nlohmann::json& layer);
};
