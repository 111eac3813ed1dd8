#pragma once
// Generated layers from the flat lower-third and text-box keys that a slide's `meta` carried
// before manifest version 6, and the builders that the upgrade applies to generated layers:
// text specs, placements, the default motion and motion phases. They work on JSON values only;
// the readers and builders never throw on a value of an unexpected type.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pexon::migration {

// Moves the flat extras keys of the slide's `meta` into generated layers and removes them from
// `meta`. Reads `source` and `kind` of existing layers as strings (a type error when they are not).
void MoveExtrasIntoLayers(nlohmann::json& slide);

// `showLowerThirdBar`, `showTextBox`, and every key beginning with "lowerThird" or "textBox".
bool IsExtrasMetaKey(const std::string& key);

// Readers of one meta key; a meta that is not an object reads as an empty one.
bool MetaFlag(const nlohmann::json& meta, const char* key);
std::int32_t MetaInt(const nlohmann::json& meta, const char* key);
std::string MetaText(const nlohmann::json& meta, const char* key, const std::string& fallback);

nlohmann::json LowerThirdFromMeta(const nlohmann::json& meta);
nlohmann::json TextSpecFromFlatMeta(const nlohmann::json& meta);
nlohmann::json PlacementFromPosition(const std::string& position, const std::string& fallback);
bool IsCorner(const std::string& word);
bool IsBand(const std::string& word);
nlohmann::json DefaultMotion();
// Rewrites `enter` and `exit` given as strings into objects holding the string under `effect`.
void PhasesAsObjects(nlohmann::json& motion);

}  // namespace pexon::migration
