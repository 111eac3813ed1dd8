// Generated layers: slide layer entries with "source" "generated" that the extras catalog
// describes (pre-rendered text tiles, lower thirds, countdowns, motion, data bindings).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include "config/TemplateConfig.h"
#include "logging/Log.h"
#include "config/LayoutConstants.h"
#include "presentation/ManifestMapper.h"
#include "presentation/ManifestMapperDetail.h"
#include "util/JsonNumbers.h"

using json = nlohmann::json;
using pexon::util::ClampedInt;
using pexon::util::ClampedMember;

namespace {

// Old kind names mapped to extras catalog ids; ExtrasCatalogIdForKind uses any kind not listed
// here as the id unchanged.
const std::unordered_map<std::string, std::string>& LegacyCatalogIdByKind() {
  static const std::unordered_map<std::string, std::string> kLegacyCatalogIdByKind = {
      {"text", "text_box"},
      {"lowerThird", "lower_third"},
  };
  return kLegacyCatalogIdByKind;
}

// Missing keys and non-object values both give null, so callers treat a wrongly typed member as
// absent.
const json* ObjectMember(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return nullptr;
  return &*it;
}

// All or nothing: tiles are gathered in a local vector and stored on the layer only after every
// check passes, and any failure leaves the layer's tile fields as they were, so it draws as one
// texture. A count of 0 or 1 returns at once. Example: axis "h", tiles 1000×200 and 500×200 give
// sum 1500; logical_w 1500 or a missing logical_w passes, while logical_w 1400 falls back.
void PopulateTilesFromDescriptor(const json& descriptor, SceneLayer& layer, const std::string& sceneId) {
  if (ClampedMember<int>(descriptor, "count", 0) <= 1) return;
  auto list = descriptor.find("tiles");
  if (list == descriptor.end() || !list->is_array()) return;

  const std::string axis = descriptor.value("axis", "");
  if (axis != "h" && axis != "v") {
    PEXON_WARN("slide", "PopulateTilesFromDescriptor: bad axis '{}' (scene={}); falling back to single texture", axis,
               sceneId);
    return;
  }
  // A differing tile_max_px only warns; the cap enforced below is always the engine's own
  // constant.
  const int tileMaxPx = ClampedMember<int>(descriptor, "tile_max_px", kTextTileMaxPx);
  if (tileMaxPx != kTextTileMaxPx) {
    PEXON_WARN("slide",
               "PopulateTilesFromDescriptor: tile_max_px mismatch (manifest={}, engine={}); renderer/engine skew "
               "(scene={})",
               tileMaxPx, kTextTileMaxPx, sceneId);
  }

  const bool horizontal = axis == "h";
  std::vector<TextTile> tiles;
  std::int64_t sum = 0;
  for (const json& element : *list) {
    TextTile tile;
    tile.file = element.value("file", "");
    tile.w = ClampedMember<std::int32_t>(element, "w", 0);
    tile.h = ClampedMember<std::int32_t>(element, "h", 0);
    if (tile.file.empty() || tile.w < 1 || tile.h < 1) {
      PEXON_WARN("slide", "PopulateTilesFromDescriptor: bad tile entry (scene={}); falling back to single texture",
                 sceneId);
      return;
    }
    // The cross axis is the dimension across the strip: each tile's height for a horizontal strip,
    // its width for a vertical one.
    const std::int32_t cross = horizontal ? tile.h : tile.w;
    if (cross > kTextTileMaxPx) {
      PEXON_WARN("slide",
                 "PopulateTilesFromDescriptor: tile cross-axis {} exceeds cap {} (axis={}, scene={}); falling back "
                 "to single texture",
                 cross, kTextTileMaxPx, axis, sceneId);
      return;
    }
    // The sum is 64-bit, so adding many 32-bit lengths cannot overflow before the range check
    // below.
    sum += horizontal ? tile.w : tile.h;
    tiles.push_back(std::move(tile));
  }

  // A logical length below 1 skips the equality check; only the int32 range still applies.
  const int logical = ClampedMember<int>(descriptor, horizontal ? "logical_w" : "logical_h", 0);
  // A sum past the field's range can never be drawn as one strip; treat it like a length mismatch.
  if (sum > std::numeric_limits<std::int32_t>::max() || (logical >= 1 && logical != sum)) {
    PEXON_WARN("slide",
               "PopulateTilesFromDescriptor: tile-length sum {} != logical {} (axis={}, scene={}); falling back to "
               "single texture",
               sum, logical, axis, sceneId);
    return;
  }
  layer.tiles = std::move(tiles);
  layer.tilesLength = static_cast<std::int32_t>(sum);
  layer.tilesAxis = axis;
}

// Sets hasCountdown only when valueBox and glyph are objects, the glyph hash and glyph string are
// non-empty, and the cell and box sizes are all at least 1. The box position may be any value and
// defaults to 0.
void PopulateCountdownFromDescriptor(const json& descriptor, SceneLayer& layer, const std::string& sceneId) {
  const json* box = ObjectMember(descriptor, "valueBox");
  const json* glyph = ObjectMember(descriptor, "glyph");
  if (!box || !glyph) {
    PEXON_WARN("slide", "PopulateCountdownFromDescriptor: malformed descriptor (layer={}, scene={})", layer.layerId,
               sceneId);
    return;
  }
  const std::string resourceHash = glyph->value("resourceHash", "");
  const std::string glyphs = glyph->value("glyphs", "");
  const std::int32_t cellW = ClampedMember<std::int32_t>(*glyph, "cellW", 0);
  const std::int32_t cellH = ClampedMember<std::int32_t>(*glyph, "cellH", 0);
  const std::int32_t boxW = ClampedMember<std::int32_t>(*box, "w", 0);
  const std::int32_t boxH = ClampedMember<std::int32_t>(*box, "h", 0);
  if (resourceHash.empty() || glyphs.empty() || cellW < 1 || cellH < 1 || boxW < 1 || boxH < 1) {
    PEXON_WARN("slide", "PopulateCountdownFromDescriptor: invalid geometry (layer={}, scene={})", layer.layerId,
               sceneId);
    return;
  }
  layer.hasCountdown = true;
  // A missing targetEpochMs gives 0, and a missing display gives "hms".
  layer.targetEpochMs = ClampedMember<std::int64_t>(descriptor, "targetEpochMs", 0);
  layer.countdownDisplay = descriptor.value("display", "hms");
  layer.valueBoxX = ClampedMember<std::int32_t>(*box, "x", 0);
  layer.valueBoxY = ClampedMember<std::int32_t>(*box, "y", 0);
  layer.valueBoxWidth = boxW;
  layer.valueBoxHeight = boxH;
  layer.countdownColor = descriptor.value("color", "");
  layer.glyphResourceHash = resourceHash;
  layer.cellW = cellW;
  layer.cellH = cellH;
  layer.glyphs = glyphs;
}

// Overlays one phase on the values already in `phase`; a missing phase object or key keeps them.
// Example: durationMs 90000 becomes 60000 and -5 becomes 0.
void ReadMotionPhase(const json& motion, const char* name, MotionPhase& phase) {
  const json* object = ObjectMember(motion, name);
  if (!object) return;
  phase.effect = object->value("effect", phase.effect);
  phase.easing = object->value("easing", phase.easing);
  if (object->contains("durationMs")) {
    const std::int64_t duration = ClampedMember<std::int64_t>(*object, "durationMs", 0);
    phase.durationMs = static_cast<std::int32_t>(std::clamp<std::int64_t>(duration, 0, 60000));
  }
  phase.delayMs = ClampedMember<std::int32_t>(*object, "delayMs", phase.delayMs);
}

// Both phases are reset to the fade defaults on every call before the manifest's values are read
// over them. Speed, direction and gap are read only for the two scroll loops; any other loop value
// leaves motionLoop and those fields as LayerFromEntry set them, and a scroll loop with no speed
// gets 0.
void ApplyGeneratedEnvelope(const json& motion, SceneLayer& layer) {
  layer.enter = MotionPhase{"fade", 300, "ease-out", 0};
  layer.exit = MotionPhase{"fade", 300, "ease-in", 0};
  ReadMotionPhase(motion, "enter", layer.enter);
  ReadMotionPhase(motion, "exit", layer.exit);
  const std::string loop = motion.value("loop", "none");
  if (loop == "scroll-h" || loop == "scroll-v") {
    layer.motionLoop = loop;
    layer.speed = ClampedMember<std::int32_t>(motion, "speed", 0);
    layer.direction = motion.value("direction", "rtl");
    layer.gap = ClampedMember<std::int32_t>(motion, "gap", 0);
  }
}

}  // namespace

// Example: "text" gives "text_box", while "countdown" is returned unchanged.
std::string ExtrasCatalogIdForKind(const std::string& kind) {
  const auto& table = LegacyCatalogIdByKind();
  auto it = table.find(kind);
  return it == table.end() ? kind : it->second;
}

namespace manifest_detail {

// An entry whose kind is empty or has no catalog entry is not shown; it is kept verbatim with the
// count of layers before it, so its place among the shown layers is recorded. A matched entry
// becomes a SceneLayer built from the entry and its catalog config, and the steps below overwrite
// individual fields of that layer.
void AppendGeneratedLayer(const json& entry, SceneData& scene) {
  const std::string layerId = entry.value("layer_id", "");
  const std::string kind = entry.value("kind", "");
  const LayerConfig* extras = nullptr;
  if (!kind.empty()) extras = TemplateConfigManager::getInstance().getExtrasLayerConfigPtr(ExtrasCatalogIdForKind(kind));
  if (!extras) {
    PEXON_WARN("slide",
               "AppendGeneratedLayer: extras catalog has no entry for kind '{}' (layer_id='{}', scene={}); keeping "
               "it, not shown",
               kind, layerId, scene.id);
    scene.keptGeneratedEntries.emplace_back(scene.layers.size(), entry.dump());
    return;
  }

  SceneLayer layer = LayerFromEntry(entry, layerId, *extras);
  layer.source = "generated";
  layer.generated = true;
  layer.generatedKind = kind;
  // The whole entry's JSON is kept next to the parsed fields.
  layer.generatedSnapshot = entry.dump();
  layer.isLowerThird = kind == "lowerThird";
  // zIndex changes only for a numeric value; any other type keeps what LayerFromEntry set.
  if (auto z = entry.find("zIndex"); z != entry.end() && z->is_number()) layer.zIndex = ClampedInt<std::int32_t>(*z, 0);

  // Lower thirds default to variant "both" and mode "persistent"; each is replaced only when its
  // content or spec member is an object.
  if (layer.isLowerThird) {
    layer.variant = "both";
    if (const json* content = ObjectMember(entry, "content")) layer.variant = content->value("variant", "both");
    layer.mode = "persistent";
    if (const json* spec = ObjectMember(entry, "spec")) layer.mode = spec->value("mode", "persistent");
  }

  // A render object may carry both tiles and a countdown, and each is applied on its own.
  if (const json* render = ObjectMember(entry, "render")) {
    if (const json* tiles = ObjectMember(*render, "tiles")) PopulateTilesFromDescriptor(*tiles, layer, scene.id);
    if (const json* countdown = ObjectMember(*render, "countdown")) {
      PopulateCountdownFromDescriptor(*countdown, layer, scene.id);
    }
  }

  layer.hasPlacement = ReadRect(entry, layer);
  layer.fit = 2;

  if (const json* motion = ObjectMember(entry, "motion")) ApplyGeneratedEnvelope(*motion, layer);

  // A binding that is null or not an object leaves hasBinding unset; refresh defaults to "once".
  if (const json* binding = ObjectMember(entry, "binding")) {
    layer.hasBinding = true;
    layer.feedId = binding->value("feedId", "");
    layer.format = binding->value("format", "");
    layer.refresh = binding->value("refresh", "once");
  }
  scene.layers.push_back(std::move(layer));
}

}  // namespace manifest_detail
