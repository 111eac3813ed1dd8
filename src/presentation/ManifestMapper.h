#pragma once
// Translates between manifest.json (schema version 6) and the scene and presentation values.
// The mapper keeps no state: every call depends only on its arguments and on the template
// configuration, which is read-only after start-up, so any thread may map at any time.
// Bad input raises: the JSON library's type errors for keys of the wrong type, and
// std::invalid_argument for invalid slide content and bad page videos.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "presentation/SceneData.h"
#include "presentation/SlotRemap.h"

class ManifestMapper {
 public:
  // The schema version written into every manifest.
  static constexpr int kManifestVersion = 6;

  // Reading.
  static PresentationData ToPresentationData(const nlohmann::json& manifest, const std::string& presentationId);
  static SceneData ToSceneData(const nlohmann::json& slide, const std::string& presentationId);
  static void PopulateSceneHeader(const nlohmann::json& slide, const std::string& presentationId, SceneData& scene);
  static slot_remap::SceneSlots ReadSceneSlots(const nlohmann::json& slide, const std::string& presentationId);
  // Replaces the layer's pageClips and currentClip from a layer's "meta" object; the layer's
  // currentPage must already be set.
  static void ReadVideoSteps(const nlohmann::json& meta, SceneLayer& layer);

  // Writing.
  static nlohmann::json ToJson(const PresentationData& presentation);
  static nlohmann::json ToJson(const SceneData& scene);
  static nlohmann::json ToJson(const SceneLayer& layer);
  static nlohmann::json PresentationFields(const PresentationData& presentation);
  static nlohmann::json ToSlideJson(const SceneData& scene);
  static std::optional<nlohmann::json> DocumentMeta(const SceneLayer& layer);
};

// The extras catalog id of a generated layer's kind ("text" -> "text_box",
// "lowerThird" -> "lower_third", any other kind is its own id).
std::string ExtrasCatalogIdForKind(const std::string& kind);
