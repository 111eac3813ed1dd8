/*
 * Upgrades a manifest JSON document in place to version 6, and MigrateManifests applies that
 * upgrade to every stored presentation. UpgradeManifest reads the root version and, per slide,
 * runs the steps of each older version in order: legacy assets and backgrounds into layers below
 * 2, layer id renames below 3, and 32-hex ids moved onto free template slots below 4. For every
 * version up to 5 it then turns `ephemeral` into `scope`, makes slide ids unique, moves flat meta
 * extras into generated layers and normalises each layer entry. The template configuration
 * singleton supplies the slot ids, and the version number is written last.
 */
#include "presentation/ManifestMigration.h"

#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/TemplateConfig.h"
#include "logging/Log.h"
#include "presentation/LegacyMetaLayers.h"
#include "presentation/ManifestStorage.h"
#include "util/LeftoverFiles.h"

namespace pexon::migration {

using json = nlohmann::json;

namespace {

constexpr int kTargetVersion = 6;

// Layer id renames of version 3 (exact, case-sensitive).
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kLayerIdRenames{{
    {"background", "content_bg_1"},
    {"asset_primary", "content_overlay_1"},
    {"asset_overlay", "content_overlay_1"},
    {"content_left", "content_overlay_1"},
    {"content_right", "content_overlay_2"},
}};

// Resource hash prefixes of pre-rendered generated content.
constexpr std::array<std::string_view, 3> kGeneratedHashPrefixes{"tb_", "lt_", "lg_"};

// The root `manifestVersion` when it is a JSON integer, else 0. Values beyond 32 bits saturate,
// so a huge version never wraps around into an old one.
int SourceVersion(const json& document) {
  auto it = document.find("manifestVersion");
  // A missing or non-integer version, such as "5" or 5.0, reads as 0, so the document receives
  // every upgrade step.
  if (it == document.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // For example 4294967296 reads as INT_MAX, which is above 5, so the document is left as it is.
    return u > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                            : static_cast<int>(u);
  }
  const auto v = it->get<std::int64_t>();
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsUuidForm(const std::string& id) {
  // Exactly 32 hex digits in either case, with no hyphens.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

bool IsArrayMember(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array();
}

// The id of the template's first content layer on the given side of the camera picture, or a
// fresh id when there is none.
std::string LegacySlotId(const TemplateConfig* templ, bool behindCamera) {
  // Only the first content layer on the wanted side counts (negative z_index means behind the
  // camera); if its id is empty the search stops and a fresh id is generated rather than trying
  // the next layer.
  if (templ) {
    for (const LayerConfig& layer : templ->layers) {
      if (layer.type != LayerType::Content) continue;
      if ((layer.z_index < 0) != behindCamera) continue;
      if (!layer.id.empty()) return layer.id;
      break;
    }
  }
  return ManifestStorage::GenerateUUID();
}

void ConvertLegacyItems(json& slide, const TemplateConfig* templ) {
  const bool hasAssets = IsArrayMember(slide, "assets");
  const bool hasBackgrounds = IsArrayMember(slide, "backgrounds");
  if (!hasAssets && !hasBackgrounds) return;

  // Backgrounds are placed before assets, and the new list replaces any existing layers of the
  // slide.
  json layers = json::array();
  if (hasBackgrounds) {
    for (const json& item : slide["backgrounds"]) {
      layers.push_back(ConvertLegacyItemToLayer(item, LegacySlotId(templ, true)));
    }
  }
  if (hasAssets) {
    for (const json& item : slide["assets"]) {
      layers.push_back(ConvertLegacyItemToLayer(item, LegacySlotId(templ, false)));
    }
  }
  slide["layers"] = std::move(layers);
  // The old webcam geometry keys are dropped together with the item lists.
  for (const char* key : {"assets", "backgrounds", "webcamWidth", "webcamHeight", "webcamX", "webcamY"}) {
    slide.erase(key);
  }
}

void RenameLegacyLayerIds(json& slide) {
  auto layers = slide.find("layers");
  if (layers == slide.end() || !layers->is_array()) return;
  for (json& layer : *layers) {
    // Generated layers keep their ids.
    if (IsGenerated(layer)) continue;
    const std::string id = layer.value("layer_id", "");
    for (const auto& [from, to] : kLayerIdRenames) {
      if (id == from) {
        layer["layer_id"] = std::string(to);
        break;
      }
    }
  }
}

bool HasGeneratedHashPrefix(const json& hash) {
  if (!hash.is_string()) return false;
  const std::string& text = hash.get_ref<const std::string&>();
  // Every prefix is three characters, so shorter hashes cannot match.
  if (text.size() < 3) return false;
  for (std::string_view prefix : kGeneratedHashPrefixes) {
    if (text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// Version 6 form of one entry of `layers` or `parked_layers`.
void NormaliseLayerEntry(json& entry, const json& metaSnapshot) {
  if (!entry.is_object()) return;
  // A slot entry only gains a generated_content_key: when it has none and its hash starts with
  // tb_, lt_ or lg_, its layer_id becomes the key, so hash "tb_x" with layer_id
  // "content_overlay_1" gets key "content_overlay_1".
  if (!IsGenerated(entry)) {
    if (auto key = entry.find("generated_content_key"); key != entry.end() && !key->is_null()) return;
    auto hash = entry.find("resource_hash");
    if (hash == entry.end() || !HasGeneratedHashPrefix(*hash)) return;
    const std::string layerId = entry.value("layer_id", "");
    if (!layerId.empty()) entry["generated_content_key"] = layerId;
    return;
  }

  const std::string kind = entry.value("kind", "");
  // Built from the slide meta as it was before MoveExtrasIntoLayers removed the flat extras keys.
  if (kind == "text" && !entry.contains("spec")) entry["spec"] = TextSpecFromFlatMeta(metaSnapshot);

  if (auto placement = entry.find("placement"); placement != entry.end() && placement->is_object()) {
    const auto anchor = placement->find("anchor");
    const bool anchorIsString = anchor != placement->end() && anchor->is_string();
    // A placement with a band, or whose anchor is a corner word, is kept; any other placement is
    // rebuilt from the anchor string, with a per-kind fallback position.
    const bool keep = placement->contains("band") || (anchorIsString && IsCorner(anchor->get<std::string>()));
    if (!keep) {
      const std::string position = anchorIsString ? anchor->get<std::string>() : std::string();
      const std::string fallback = kind == "lowerThird" ? "bottom-left" : "top-right";
      *placement = PlacementFromPosition(position, fallback);
      // A band word is also recorded as the entry's position preset unless one is already set.
      if (IsBand(position) && !entry.contains("position_preset")) entry["position_preset"] = position;
    }
  }

  // Phases are rewritten both in the entry's motion and in its spec's motion.
  if (auto motion = entry.find("motion"); motion != entry.end()) PhasesAsObjects(*motion);
  if (auto spec = entry.find("spec"); spec != entry.end() && spec->is_object()) {
    if (auto motion = spec->find("motion"); motion != spec->end()) PhasesAsObjects(*motion);
  }
}

}  // namespace

// Non-object entries never count as generated.
bool IsGenerated(const json& layer) {
  if (!layer.is_object()) return false;
  return layer.value("source", "") == "generated";
}

// The item's `type` and `name` become file_type and file_name; meta is copied only when it is an
// object, and each monitor or window field group only when its id key is present.
json ConvertLegacyItemToLayer(const json& item, const std::string& layerId) {
  json layer = json::object();
  layer["layer_id"] = layerId;
  layer["file_type"] = item.value("type", "");
  layer["file_name"] = item.value("name", "");
  layer["resource_hash"] = item.value("resource_hash", "");
  layer["resource_ext"] = item.value("resource_ext", "");
  if (auto meta = item.find("meta"); meta != item.end() && meta->is_object()) layer["meta"] = *meta;
  if (auto device = item.find("monitor_device_id"); device != item.end()) {
    layer["monitor_device_id"] = *device;
    layer["monitor_gdi_name"] = item.value("monitor_gdi_name", "");
    layer["monitor_friendly_name"] = item.value("monitor_friendly_name", "");
  }
  if (auto window = item.find("window_handle_id"); window != item.end()) {
    layer["window_handle_id"] = *window;
    layer["window_title"] = item.value("window_title", "");
    layer["window_process_name"] = item.value("window_process_name", "");
  }
  return layer;
}

void FixUuidLayerIds(json& slide, const TemplateConfig& templ) {
  auto layers = slide.find("layers");
  if (layers == slide.end() || !layers->is_array()) return;

  std::set<std::string> used;
  bool anyUuid = false;
  // Non-UUID ids already in use are collected so that no free slot hands out an occupied id.
  for (const json& layer : *layers) {
    if (IsGenerated(layer)) continue;
    const std::string id = layer.value("layer_id", "");
    if (IsUuidForm(id)) {
      anyUuid = true;
    } else if (!id.empty()) {
      used.insert(id);
    }
  }
  // A slide without any 32-hex id is left unchanged.
  if (!anyUuid) return;

  // Free slots in the template's order; a slot id is handed out at most once.
  std::vector<std::string> behind;
  std::vector<std::string> front;
  std::set<std::string> listed;
  // Free content slots are listed in template order without duplicates, split by side of the
  // camera.
  for (const LayerConfig& config : templ.layers) {
    if (config.type != LayerType::Content || config.id.empty() || used.count(config.id) > 0) continue;
    if (!listed.insert(config.id).second) continue;
    (config.z_index < 0 ? behind : front).push_back(config.id);
  }

  std::size_t nextBehind = 0;
  std::size_t nextFront = 0;
  bool replaced = false;
  // Behind slots are handed out before front slots; with behind [bg1] and front [ov1, ov2], four
  // such layers become bg1, ov1, ov2, and the fourth keeps its id with a warning.
  for (json& layer : *layers) {
    if (IsGenerated(layer)) continue;
    const std::string id = layer.value("layer_id", "");
    if (!IsUuidForm(id)) continue;
    if (nextBehind < behind.size()) {
      layer["layer_id"] = behind[nextBehind++];
      replaced = true;
    } else if (nextFront < front.size()) {
      layer["layer_id"] = front[nextFront++];
      replaced = true;
    } else {
      PEXON_WARN("slide", "v4: no available slot for UUID layer_id={}", id);
    }
  }
  if (replaced) PEXON_INFO("slide", "v4: fixed UUID layer IDs in slide={}", slide.value("id", ""));
}

bool UpgradeManifest(json& document) {
  // Returns false without changing anything for a non-object or a version above 5, so the caller
  // writes nothing.
  if (!document.is_object()) return false;
  const int version = SourceVersion(document);
  if (version > 5) return false;

  // chromaEnabled is removed for every source version except 5.
  if (version != 5) document.erase("chromaEnabled");
  // A missing or non-array slides value becomes an empty array, so such a document still gains the
  // version number.
  if (!IsArrayMember(document, "slides")) document["slides"] = json::array();
  json& slides = document["slides"];

  const TemplateConfigManager& templates = TemplateConfigManager::getInstance();
  for (json& slide : slides) {
    if (!slide.is_object()) continue;
    const TemplateConfig* templ = templates.getTemplateConfigPtr(slide.value("template", ""));
    // Steps run oldest first, since the renames and slot fixes work on the layers that the legacy
    // conversion produces; without a template, step 4 is skipped and legacy items get fresh ids.
    if (version < 2) ConvertLegacyItems(slide, templ);
    if (version < 3) RenameLegacyLayerIds(slide);
    if (version < 4 && templ) FixUuidLayerIds(slide, *templ);
  }

  if (auto ephemeral = document.find("ephemeral"); ephemeral != document.end()) {
    // Only a literal true with no existing scope yields "session"; the ephemeral key is removed in
    // every case.
    if (!document.contains("scope") && *ephemeral == json(true)) document["scope"] = "session";
    document.erase("ephemeral");
  }

  std::set<std::string> seenIds;
  for (json& slide : slides) {
    if (!slide.is_object()) continue;
    const std::string id = slide.value("id", "");
    // The first slide keeps a duplicated id and each later one gets a new UUID; empty ids are left
    // as they are.
    if (!id.empty() && !seenIds.insert(id).second) slide["id"] = ManifestStorage::GenerateUUID();

    // The snapshot must be taken before MoveExtrasIntoLayers strips the flat extras keys, since
    // text specs are built from them.
    json metaSnapshot = json::object();
    if (auto meta = slide.find("meta"); meta != slide.end() && meta->is_object()) metaSnapshot = *meta;
    MoveExtrasIntoLayers(slide);

    for (const char* list : {"layers", "parked_layers"}) {
      auto entries = slide.find(list);
      if (entries == slide.end() || !entries->is_array()) continue;
      for (json& entry : *entries) NormaliseLayerEntry(entry, metaSnapshot);
    }
  }

  // Set only after all steps succeed; if a JSON exception is thrown earlier, MigrateManifests
  // drops the partly changed document.
  document["manifestVersion"] = kTargetVersion;
  return true;
}

void MigrateManifests() {
  ManifestStorage storage;
  int migrated = 0;
  for (const std::string& pid : storage.GetAllPresentationIds()) {
    // The lock is taken before the leftover cleanup, the read and the write of this presentation.
    auto lock = storage.AcquireLock(pid);
    // Leftover temporary files beside the manifest are removed before reading.
    pexon::util::RemoveLeftoverTemporaries(storage.GetManifestPath(pid));
    json document;
    if (!storage.ReadJson(pid, document)) {
      PEXON_ERROR("slide", "MigrateManifests: failed to read manifest for pid={}", pid);
      continue;
    }
    bool changed = false;
    try {
      changed = UpgradeManifest(document);
    } catch (const json::exception& e) {
      PEXON_ERROR("slide", "MigrateManifests: left pid={} unmigrated, it is malformed: {}", pid, e.what());
      continue;
    }
    // Documents already at version 6 or above are not rewritten.
    if (!changed) continue;
    if (storage.WriteJson(pid, document)) {
      ++migrated;
    } else {
      PEXON_ERROR("slide", "MigrateManifests: failed to write migrated manifest for pid={}", pid);
    }
  }
  if (migrated > 0) PEXON_INFO("slide", "MigrateManifests: migrated {} presentations", migrated);
}

}  // namespace pexon::migration
