#pragma once
// Brings stored manifests to schema version 6. UpgradeManifest rewrites one document in memory,
// step by step from its source version, leaving every key it does not name as it was;
// MigrateManifests is the start-up pass over every stored presentation. The steps that take slot
// ids read the template configuration, which must be loaded first.
#include <string>

#include <nlohmann/json_fwd.hpp>

struct TemplateConfig;

namespace pexon::migration {

// True when the document was upgraded (its `manifestVersion` is then the integer 6); false, with
// the document untouched, when it is not an object or already at version 6 or later. Malformed
// content raises the JSON library's type errors and may leave the document half changed.
bool UpgradeManifest(nlohmann::json& document);

// Upgrades and rewrites every stored manifest that needs it, one presentation at a time under
// its lock. Unreadable, malformed and unwritable manifests are logged and left as they are.
void MigrateManifests();

// A layer object from an `assets` or `backgrounds` item of a version-1 slide.
nlohmann::json ConvertLegacyItemToLayer(const nlohmann::json& item, const std::string& layerId);

// True for a layer object whose `source` is "generated".
bool IsGenerated(const nlohmann::json& layer);

// Gives layers whose `layer_id` is a 32-digit hexadecimal id the template's free slots: those
// behind the camera first, then those in front.
void FixUuidLayerIds(nlohmann::json& slide, const TemplateConfig& templ);

}  // namespace pexon::migration
