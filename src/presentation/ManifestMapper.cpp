// Reading manifests and slides into presentation and scene values.
#include "presentation/ManifestMapper.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "config/TemplateConfig.h"
#include "logging/Log.h"
#include "presentation/ManifestMapperDetail.h"
#include "util/JsonNumbers.h"

using json = nlohmann::json;

namespace {

// The value of a JSON integer (signed or unsigned; never a floating-point number). Unsigned values
// beyond the signed range read as the largest signed value.
std::optional<std::int64_t> IntegerValue(const json& value) {
  // nlohmann stores a parsed non-negative integer as unsigned, so every non-negative value takes
  // this branch; for example 18446744073709551615 reads as 9223372036854775807 instead of wrapping
  // negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return static_cast<std::int64_t>(u);
  }
  // Only negative integers remain here; floating-point numbers such as 3.0, strings and booleans
  // fall through to nullopt.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// One to six decimal digits without a leading zero.
bool IsPageNumberKey(const std::string& key) {
  // "12" is accepted, while "0", "012", "1a" and "1234567" are rejected; the six-digit cap keeps
  // the later std::stoi within int range.
  if (key.empty() || key.size() > 6 || key.front() == '0') return false;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The shape a layer is clipped to: "circle" or empty.
std::string ClipShapeOf(const std::string& shapePreset, const LayerConfig& config) {
  // A slot that offers no shape options never clips, whatever preset the layer names.
  if (config.presets.shape_options.empty()) return {};
  // An empty preset falls back to the slot's default shape; any shape other than "circle" clips to
  // nothing.
  const std::string& shape = shapePreset.empty() ? config.presets.shape_default : shapePreset;
  return shape == "circle" ? "circle" : std::string();
}

// A missing or null look leaves the presentation's fields untouched without a warning; a look
// without a non-empty string style is logged and ignored, while a style without a layout is kept
// with an empty layout.
void ReadLowerThirdLook(const json& manifest, PresentationData& data) {
  auto look = manifest.find("lowerThirdLook");
  if (look == manifest.end() || look->is_null()) return;
  std::string style;
  if (look->is_object()) {
    auto member = look->find("style");
    if (member != look->end() && member->is_string()) style = member->get<std::string>();
  }
  if (style.empty()) {
    PEXON_WARN("slide", "pid={}: unknown saved lowerThirdLook {}; using the Brand's", data.id, look->dump());
    return;
  }
  std::string layout;
  auto member = look->find("layout");
  if (member != look->end() && member->is_string()) layout = member->get<std::string>();
  if (layout.empty()) {
    PEXON_WARN("slide", "pid={}: saved lowerThirdLook {} has no layout; the backend picks {}'s default", data.id,
               look->dump(), style);
  }
  data.lowerThirdStyle = style;
  data.lowerThirdLayout = layout;
}

// A slot entry filling the given template slot.
void AppendSlotLayer(const json& entry, const std::string& layerId, const LayerConfig& slot, SceneData& scene) {
  // Starts from the slot's geometry and the entry's file fields; the steps below override
  // placement, fit, picture size and clip shape.
  SceneLayer layer = manifest_detail::LayerFromEntry(entry, layerId, slot);

  // A missing, non-string or unknown fit leaves givenFit empty, so the slot's own fit stays in the
  // layer.
  std::optional<std::int32_t> givenFit;
  if (auto fit = entry.find("fit"); fit != entry.end() && fit->is_string()) {
    const auto& text = fit->get_ref<const std::string&>();
    if (text == "contain") givenFit = 0;
    else if (text == "cover") givenFit = 1;
    else if (text == "fill") givenFit = 2;
  }
  // ReadRect overwrites the slot's geometry even on failure, leaving zeros in the layer.
  const bool placementValid = manifest_detail::ReadRect(entry, layer);
  // The entry's placement counts only when the rect is valid and a known fit was given; a valid
  // rect without "fit" still lands in x/y/width/height but hasPlacement stays false.
  layer.hasPlacement = placementValid && givenFit.has_value();
  if (givenFit) layer.fit = *givenFit;

  if (auto picture = entry.find("picture"); picture != entry.end() && picture->is_object()) {
    // A missing picture size reads as 0 for each dimension.
    layer.pictureWidth = pexon::util::ClampedMember<int>(*picture, "width", 0);
    layer.pictureHeight = pexon::util::ClampedMember<int>(*picture, "height", 0);
  }
  // Uses the entry's shape preset, or the slot's default shape when the entry gives none.
  layer.clipShape = ClipShapeOf(layer.shapePreset, slot);

  // Monitor fields are read only for "screen" entries and window fields only for "window" entries;
  // json::value throws a type error when one of these keys holds a non-string.
  if (layer.fileType == "screen") {
    layer.monitorDeviceId = entry.value("monitor_device_id", "");
    layer.monitorGdiName = entry.value("monitor_gdi_name", "");
    layer.monitorFriendlyName = entry.value("monitor_friendly_name", "");
  } else if (layer.fileType == "window") {
    layer.windowHandleId = entry.value("window_handle_id", "");
    layer.windowTitle = entry.value("window_title", "");
    layer.windowProcessName = entry.value("window_process_name", "");
  }
  scene.layers.push_back(std::move(layer));
}

// Built from the slot plus the slide-level webcam rect and presets that PopulateSceneHeader stored
// in the scene, not from any layer entry, so the header must be populated first; the layer has a
// placement only when that rect had positive width and height.
SceneLayer WebcamLayer(const LayerConfig& slot, const SceneData& scene) {
  SceneLayer layer;
  layer.layerId = slot.id;
  layer.kind = LayerType::Webcam;
  layer.label = slot.label;
  layer.hasPlacement = scene.hasWebcamRect;
  layer.width = scene.webcamWidth;
  layer.height = scene.webcamHeight;
  layer.x = scene.webcamX;
  layer.y = scene.webcamY;
  layer.zIndex = slot.z_index;
  layer.variants = slot.variants;
  layer.fit = static_cast<std::int32_t>(slot.fit);
  layer.chromaOnly = slot.chroma_only;
  layer.sizePreset = scene.webcamSizePreset;
  layer.positionPreset = scene.webcamPositionPreset;
  layer.aspectPreset = scene.webcamAspectPreset;
  layer.shapePreset = scene.webcamShapePreset;
  layer.clipShape = ClipShapeOf(scene.webcamShapePreset, slot);
  return layer;
}

}  // namespace

namespace manifest_detail {

// Geometry, z-order, variants, fit and chroma come from the template config; the file fields and
// presets come from the entry, and missing string keys read as empty.
SceneLayer LayerFromEntry(const json& entry, const std::string& layerId, const LayerConfig& config) {
  SceneLayer layer;
  layer.layerId = layerId;
  layer.kind = config.type;
  layer.label = config.label;
  layer.width = config.width;
  layer.height = config.height;
  layer.x = config.x;
  layer.y = config.y;
  layer.zIndex = config.z_index;
  layer.variants = config.variants;
  layer.fit = static_cast<std::int32_t>(config.fit);
  layer.chromaOnly = config.chroma_only;

  layer.fileType = entry.value("file_type", "");
  layer.fileName = entry.value("file_name", "");
  layer.resourceHash = entry.value("resource_hash", "");
  layer.resourceExt = entry.value("resource_ext", "");
  // A null key counts as absent; any other non-string value throws from get.
  if (auto key = entry.find("generated_content_key"); key != entry.end() && !key->is_null()) {
    layer.generatedContentKey = key->get<std::string>();
  }

  auto meta = entry.find("meta");
  const bool hasMeta = meta != entry.end() && meta->is_object();
  if (hasMeta) {
    layer.isMultipage = meta->value("is_multipage", false);
    layer.currentPage = pexon::util::ClampedMember<int>(*meta, "current_page", 0);
    layer.pageCount = pexon::util::ClampedMember<int>(*meta, "page_count", 0);
  }
  // Both page values are raised to at least 1, also when meta is missing, so a current_page of 0
  // or -3 becomes 1.
  if (layer.currentPage < 1) layer.currentPage = 1;
  if (layer.pageCount < 1) layer.pageCount = 1;
  // Runs after the clamp because ReadVideoSteps checks current_clip against the clips of
  // currentPage.
  if (hasMeta) ManifestMapper::ReadVideoSteps(*meta, layer);

  layer.sizePreset = entry.value("size_preset", "");
  layer.positionPreset = entry.value("position_preset", "");
  layer.orientationPreset = entry.value("orientation_preset", "");
  layer.aspectPreset = entry.value("aspect_preset", "");
  layer.shapePreset = entry.value("shape_preset", "");

  layer.flipH = entry.value("flip_h", false);
  // Looping defaults to on for single-page content and off for multipage content unless the entry
  // sets it.
  layer.loopEnabled = entry.value("loop_enabled", !layer.isMultipage);
  return layer;
}

// All four keys must be integers within int32 range and width and height must be positive; for
// example x 3000000000, x 2.5 or width 0 fails, zeroes all four fields and returns false.
bool ReadRect(const json& entry, SceneLayer& layer) {
  std::int64_t values[4] = {0, 0, 0, 0};
  static const char* const kKeys[4] = {"x", "y", "width", "height"};
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    auto member = entry.find(kKeys[i]);
    std::optional<std::int64_t> value;
    // A missing key leaves value empty and fails the whole rect.
    if (member != entry.end()) value = IntegerValue(*member);
    if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
        *value > std::numeric_limits<std::int32_t>::max()) {
      valid = false;
      break;
    }
    values[i] = *value;
  }
  valid = valid && values[2] > 0 && values[3] > 0;
  if (!valid) {
    layer.x = layer.y = layer.width = layer.height = 0;
    return false;
  }
  layer.x = static_cast<std::int32_t>(values[0]);
  layer.y = static_cast<std::int32_t>(values[1]);
  layer.width = static_cast<std::int32_t>(values[2]);
  layer.height = static_cast<std::int32_t>(values[3]);
  return true;
}

}  // namespace manifest_detail

void ManifestMapper::ReadVideoSteps(const json& meta, SceneLayer& layer) {
  // Cleared first so a meta without page_clips or current_clip leaves no stale clips from an
  // earlier read.
  layer.pageClips.clear();
  layer.currentClip = 0;

  if (auto clips = meta.find("page_clips"); clips != meta.end()) {
    if (!clips->is_object()) throw std::invalid_argument("meta.page_clips must be an object");
    for (auto it = clips->begin(); it != clips->end(); ++it) {
      // Each page's clip count is validated before its key, so {"03": 0} reports the count, not
      // the key.
      const std::optional<std::int64_t> count = IntegerValue(it.value());
      if (!count || *count < 1 || *count > 1000) {
        throw std::invalid_argument("meta.page_clips[" + it.key() + "] must count 1 to 1000 videos");
      }
      if (!IsPageNumberKey(it.key())) {
        throw std::invalid_argument("meta.page_clips has a key that is no Page number: " + it.key());
      }
      // For {"3": 2} this sets pageClips[3] = 2.
      layer.pageClips[std::stoi(it.key())] = static_cast<std::int32_t>(*count);
    }
  }

  if (auto clip = meta.find("current_clip"); clip != meta.end()) {
    const std::optional<std::int64_t> value = IntegerValue(*clip);
    if (!value || *value < 0) throw std::invalid_argument("meta.current_clip must be a whole number from 0");
    // With currentPage 3 and pageClips[3] = 2, current_clip values 0 to 2 are accepted and 3
    // throws; a page with no entry only accepts 0.
    auto page = layer.pageClips.find(layer.currentPage);
    if ((page == layer.pageClips.end() && *value > 0) || (page != layer.pageClips.end() && page->second < *value)) {
      throw std::invalid_argument("meta.current_clip names a video Page " + std::to_string(layer.currentPage) +
                                  " does not have");
    }
    layer.currentClip = static_cast<std::int32_t>(*value);
  }
}

slot_remap::SceneSlots ManifestMapper::ReadSceneSlots(const json& slide, const std::string& presentationId) {
  try {
    // Missing layers or parked_layers read as empty arrays; any exception from SceneSlots, or from
    // reading a non-object slide, is rethrown below as invalid_argument naming the presentation
    // and slide.
    return slot_remap::SceneSlots(slide.value("layers", json::array()), slide.value("parked_layers", json::array()));
  } catch (const std::exception& e) {
    // A slide that is not an object or has no string id is reported as "<unknown>".
    std::string sid = "<unknown>";
    if (slide.is_object()) {
      if (auto id = slide.find("id"); id != slide.end() && id->is_string()) sid = id->get<std::string>();
    }
    throw std::invalid_argument("Invalid scene content (pid=" + presentationId + " sid=" + sid + "): " + e.what());
  }
}

void ManifestMapper::PopulateSceneHeader(const json& slide, const std::string& presentationId, SceneData& scene) {
  scene.type = "SLIDE";
  scene.presentationId = presentationId;
  scene.id = slide.value("id", "");
  scene.templateName = slide.value("template", "");

  // The slots are read here to validate the layer lists, so invalid content throws before the rest
  // of the header is filled; only the parked layers are kept.
  const slot_remap::SceneSlots slots = ReadSceneSlots(slide, presentationId);
  // Parked layers are kept as serialized JSON text, and only when the list is non-empty.
  if (!slots.parkedLayers.is_null() && !slots.parkedLayers.empty()) scene.parkedLayersJson = slots.parkedLayers.dump();

  if (auto meta = slide.find("meta"); meta != slide.end() && meta->is_object()) {
    scene.notes = meta->value("notes", "");
    if (auto script = meta->find("presenterScript"); script != meta->end() && script->is_object()) {
      // The presenter script is stored as dumped JSON text and only when it is an object.
      scene.presenterScript = script->dump();
    }
  }
  scene.layoutPreset = slide.value("layout_preset", "");

  if (auto rect = slide.find("webcam_rect"); rect != slide.end() && rect->is_object()) {
    scene.webcamX = pexon::util::ClampedMember<int>(*rect, "x", 0);
    scene.webcamY = pexon::util::ClampedMember<int>(*rect, "y", 0);
    scene.webcamWidth = pexon::util::ClampedMember<int>(*rect, "width", 0);
    scene.webcamHeight = pexon::util::ClampedMember<int>(*rect, "height", 0);
    // x and y may be any value, but the rect counts only when width and height are both positive.
    scene.hasWebcamRect = scene.webcamWidth > 0 && scene.webcamHeight > 0;
  }
  if (auto presets = slide.find("webcam_presets"); presets != slide.end() && presets->is_object()) {
    scene.webcamSizePreset = presets->value("size_preset", "");
    scene.webcamPositionPreset = presets->value("position_preset", "");
    scene.webcamAspectPreset = presets->value("aspect_preset", "");
    scene.webcamShapePreset = presets->value("shape_preset", "");
  }
}

SceneData ManifestMapper::ToSceneData(const json& slide, const std::string& presentationId) {
  SceneData scene;
  PopulateSceneHeader(slide, presentationId, scene);

  // The template may be missing; then every slot entry below is skipped with a warning, generated
  // entries are still mapped and no webcam layer is added.
  const TemplateConfig* templ = TemplateConfigManager::getInstance().getTemplateConfigPtr(scene.templateName);
  std::unordered_map<std::string, const LayerConfig*> slots;
  if (templ) {
    // Pointers into templ->layers are used only within this call; when two slots share an id the
    // later one wins.
    for (const LayerConfig& layer : templ->layers) slots[layer.id] = &layer;
  }

  if (auto layers = slide.find("layers"); layers != slide.end() && layers->is_array()) {
    for (const json& entry : *layers) {
      const std::string layerId = entry.value("layer_id", "");
      const std::string source = entry.value("source", "");
      // Generated entries skip the slot lookup and are mapped by AppendGeneratedLayer.
      if (source == "generated") {
        manifest_detail::AppendGeneratedLayer(entry, scene);
        continue;
      }
      auto slot = slots.find(layerId);
      if (slot == slots.end()) {
        PEXON_WARN("slide", "ToSceneData: layer_id '{}' not found in template '{}', skipping", layerId,
                   scene.templateName);
        continue;
      }
      AppendSlotLayer(entry, layerId, *slot->second, scene);
    }
  }

  if (templ) {
    // Only the template's first webcam slot yields a layer, appended after every entry layer so it
    // is last in scene.layers.
    for (const LayerConfig& layer : templ->layers) {
      if (layer.type == LayerType::Webcam) {
        scene.layers.push_back(WebcamLayer(layer, scene));
        break;
      }
    }
  }
  return scene;
}

PresentationData ManifestMapper::ToPresentationData(const json& manifest, const std::string& presentationId) {
  PresentationData data;
  data.id = manifest.value("id", "");
  data.title = manifest.value("title", "");
  // Timestamps are read as doubles and default to 0 when absent.
  data.createdAt = manifest.value("createdAt", 0.0);
  data.updatedAt = manifest.value("updatedAt", 0.0);
  data.lastOpenedAt = manifest.value("lastOpenedAt", 0.0);

  if (auto slides = manifest.find("slides"); slides != manifest.end() && slides->is_array()) {
    data.slides.reserve(slides->size());
    // Each slide is mapped with the caller's presentationId, not the manifest's own "id".
    for (const json& slide : *slides) data.slides.push_back(ToSceneData(slide, presentationId));
  }
  if (auto tags = manifest.find("tagIds"); tags != manifest.end() && tags->is_array()) {
    for (const json& tag : *tags) {
      // Non-string tag values are dropped silently.
      if (tag.is_string()) data.tagIds.push_back(tag.get<std::string>());
    }
  }
  data.resolution = manifest.value("resolution", "");
  // A manifest without these keys reads as a library presentation with the standard workflow
  // policy.
  data.scope = manifest.value("scope", "library");
  data.sessionId = manifest.value("sessionId", "");
  data.workflowPolicy = manifest.value("workflowPolicy", "standard");
  ReadLowerThirdLook(manifest, data);
  return data;
}
