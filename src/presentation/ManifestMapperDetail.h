#pragma once
// Steps shared by the slot path and the generated path of the manifest mapper. Not for other users.
#include <string>

#include <nlohmann/json.hpp>

#include "config/TemplateConfig.h"
#include "presentation/SceneData.h"

namespace manifest_detail {

// A layer from its entry, its id and the template slot or extras entry it fills.
SceneLayer LayerFromEntry(const nlohmann::json& entry, const std::string& layerId, const LayerConfig& config);

// Writes the entry's own placement (or zeros) into the layer; true when the placement is valid.
bool ReadRect(const nlohmann::json& entry, SceneLayer& layer);

// Maps one generated entry: appends a layer to scene.layers, or keeps the entry unshown.
void AppendGeneratedLayer(const nlohmann::json& entry, SceneData& scene);

}  // namespace manifest_detail
