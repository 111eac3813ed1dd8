// Writing presentation and scene values back to manifest JSON and to slide replies.
#include <cstddef>
#include <exception>
#include <string>

#include "logging/Log.h"
#include "presentation/ManifestMapper.h"
#include "presentation/SlotRemap.h"
#include "util/BoundedJson.h"

using json = nlohmann::json;

namespace {

// 2 gives "fill" and 1 gives "cover"; every other value, including 0 and numbers out of range,
// gives "contain".
const char* FitName(std::int32_t fit) {
  if (fit == 2) return "fill";
  if (fit == 1) return "cover";
  return "contain";
}

// An unparsable script is dropped with a warning and a parsed non-object is dropped silently; the
// slide is still written in both cases.
void AttachPresenterScript(const SceneData& scene, json& slide, const char* caller) {
  if (scene.presenterScript.empty()) return;
  json script = pexon::util::ParseBoundedJsonOrDiscarded(scene.presenterScript);
  if (script.is_discarded()) {
    PEXON_WARN("slide", "{}: dropping malformed presenterScript (scene={})", caller, scene.id);
    return;
  }
  // Merged into the meta object that SlideJson already filled with notes.
  if (script.is_object()) slide["meta"]["presenterScript"] = std::move(script);
}

// Unlike the presenter script, malformed parked layers are logged and rethrown, so ToJson and
// ToSlideJson throw instead of writing the slide without them.
void AttachParkedLayers(const SceneData& scene, json& slide, const char* caller) {
  if (scene.parkedLayersJson.empty()) return;
  try {
    slot_remap::StoreParked(slide, pexon::util::ParseBoundedJson(scene.parkedLayersJson));
  } catch (const std::exception&) {
    PEXON_ERROR("slide", "{}: malformed parkedLayersJson (scene={})", caller, scene.id);
    throw;
  }
}

// Each preset is written only when non-empty, and webcam_presets only when at least one of them is
// set. webcam_rect is written whenever hasWebcamRect is set, even with zero sizes.
void SerializeScenePresets(const SceneData& scene, json& slide) {
  if (!scene.layoutPreset.empty()) slide["layout_preset"] = scene.layoutPreset;
  json presets = json::object();
  if (!scene.webcamSizePreset.empty()) presets["size_preset"] = scene.webcamSizePreset;
  if (!scene.webcamPositionPreset.empty()) presets["position_preset"] = scene.webcamPositionPreset;
  if (!scene.webcamAspectPreset.empty()) presets["aspect_preset"] = scene.webcamAspectPreset;
  if (!scene.webcamShapePreset.empty()) presets["shape_preset"] = scene.webcamShapePreset;
  if (!presets.empty()) slide["webcam_presets"] = std::move(presets);
  if (scene.hasWebcamRect) {
    slide["webcam_rect"] = {
        {"x", scene.webcamX}, {"y", scene.webcamY}, {"width", scene.webcamWidth}, {"height", scene.webcamHeight}};
  }
}

// The reply-only members of a layer written from a SceneLayer.
void AddReplyMembers(const SceneLayer& layer, json& out) {
  // Every kind other than Content is named "webcam" in the reply.
  out["type"] = layer.kind == LayerType::Content ? "content" : "webcam";
  out["label"] = layer.label;
  // Generated entries carry no zIndex in the reply.
  if (layer.source != "generated") out["zIndex"] = layer.zIndex;
  out["chromaOnly"] = layer.chromaOnly;
}

// The slide's "layers": its layers except webcam ones, with the unshown generated entries put
// back at the positions they were read from.
json LayersJson(const SceneData& scene, bool forReply) {
  // Example: kept {(0,A),(2,B)} with layers L0, L1, L2 gives A, L0, L1, B, L2; if L1 is a webcam
  // layer the result is A, L0, B, L2. Kept entries must be in ascending position order, since each
  // is emitted once its position is at or below the current index.
  json out = json::array();
  std::size_t nextKept = 0;
  const auto& kept = scene.keptGeneratedEntries;
  auto emitKeptUpTo = [&](std::size_t position) {
    while (nextKept < kept.size() && kept[nextKept].first <= position) {
      // Malformed kept text throws out of ParseBoundedJson and ends the serialization.
      out.push_back(pexon::util::ParseBoundedJson(kept[nextKept].second));
      ++nextKept;
    }
  };
  for (std::size_t i = 0; i < scene.layers.size(); ++i) {
    emitKeptUpTo(i);
    const SceneLayer& layer = scene.layers[i];
    // Skipped after this index's kept entries are emitted, so kept positions still count webcam
    // layers.
    if (layer.kind == LayerType::Webcam) continue;
    json entry = ManifestMapper::ToJson(layer);
    if (forReply) AddReplyMembers(layer, entry);
    out.push_back(std::move(entry));
  }
  // Flushes kept entries whose position is at or beyond the end of the layer list.
  emitKeptUpTo(scene.layers.size());
  return out;
}

// forReply only adds the reply members to layer entries; every other member is the same for
// storage and replies.
json SlideJson(const SceneData& scene, const char* caller, bool forReply) {
  json slide = json::object();
  slide["id"] = scene.id;
  slide["template"] = scene.templateName;
  slide["meta"] = {{"notes", scene.notes}};
  AttachPresenterScript(scene, slide, caller);
  slide["layers"] = LayersJson(scene, forReply);
  SerializeScenePresets(scene, slide);
  AttachParkedLayers(scene, slide, caller);
  return slide;
}

}  // namespace

// sessionId and lowerThirdLook are left out when empty. manifestVersion is always the current
// kManifestVersion, whatever version the data was read from.
json ManifestMapper::PresentationFields(const PresentationData& presentation) {
  json root = json::object();
  root["id"] = presentation.id;
  root["title"] = presentation.title;
  root["createdAt"] = presentation.createdAt;
  root["updatedAt"] = presentation.updatedAt;
  root["lastOpenedAt"] = presentation.lastOpenedAt;
  root["tagIds"] = presentation.tagIds;
  root["resolution"] = presentation.resolution;
  root["scope"] = presentation.scope;
  if (!presentation.sessionId.empty()) root["sessionId"] = presentation.sessionId;
  root["workflowPolicy"] = presentation.workflowPolicy;
  if (!presentation.lowerThirdStyle.empty()) {
    root["lowerThirdLook"] = {{"style", presentation.lowerThirdStyle}, {"layout", presentation.lowerThirdLayout}};
  }
  root["manifestVersion"] = kManifestVersion;
  return root;
}

json ManifestMapper::ToJson(const PresentationData& presentation) {
  json root = PresentationFields(presentation);
  json slides = json::array();
  for (const SceneData& scene : presentation.slides) slides.push_back(ToJson(scene));
  root["slides"] = std::move(slides);
  return root;
}

json ManifestMapper::ToJson(const SceneData& scene) { return SlideJson(scene, "ToJson", false); }

json ManifestMapper::ToSlideJson(const SceneData& scene) { return SlideJson(scene, "ToSlideJson", true); }

std::optional<json> ManifestMapper::DocumentMeta(const SceneLayer& layer) {
  // A plain single-page layer gets no meta: isMultipage false, currentPage 0 and pageCount 0 give
  // nullopt, while pageCount 1 gives a meta object.
  if (!layer.isMultipage && layer.currentPage <= 0 && layer.pageCount <= 0) return std::nullopt;
  json meta = {{"is_multipage", layer.isMultipage}, {"current_page", layer.currentPage}, {"page_count", layer.pageCount}};
  if (!layer.pageClips.empty()) {
    json clips = json::object();
    // JSON object keys must be strings, so page 3 becomes the key "3".
    for (const auto& [page, count] : layer.pageClips) clips[std::to_string(page)] = count;
    meta["page_clips"] = std::move(clips);
  }
  if (layer.currentClip > 0) meta["current_clip"] = layer.currentClip;
  return meta;
}

json ManifestMapper::ToJson(const SceneLayer& layer) {
  const bool generated = layer.source == "generated";
  // A generated layer with a snapshot is written back verbatim, keeping members this mapper does
  // not know; only a malformed snapshot falls back to the fields below.
  if (generated && !layer.generatedSnapshot.empty()) {
    json snapshot = pexon::util::ParseBoundedJsonOrDiscarded(layer.generatedSnapshot);
    if (!snapshot.is_discarded()) return snapshot;
    PEXON_WARN("slide", "ToJson: malformed generated-entry snapshot (layer={}); falling back to field serialization",
               layer.layerId);
  }

  json out = json::object();
  out["layer_id"] = layer.layerId;
  out["file_type"] = layer.fileType;
  out["file_name"] = layer.fileName;
  out["resource_hash"] = layer.resourceHash;
  out["resource_ext"] = layer.resourceExt;
  if (!layer.generatedContentKey.empty()) out["generated_content_key"] = layer.generatedContentKey;
  if (auto meta = DocumentMeta(layer)) out["meta"] = std::move(*meta);
  if (layer.fileType == "screen") {
    out["monitor_device_id"] = layer.monitorDeviceId;
    out["monitor_gdi_name"] = layer.monitorGdiName;
    out["monitor_friendly_name"] = layer.monitorFriendlyName;
  } else if (layer.fileType == "window") {
    out["window_handle_id"] = layer.windowHandleId;
    out["window_title"] = layer.windowTitle;
    out["window_process_name"] = layer.windowProcessName;
  }
  // Placement is written only for layers that are not generated and have positive sizes; a layer 0
  // wide loses x, y, fit and picture.
  if (!generated && layer.hasPlacement && layer.width > 0 && layer.height > 0) {
    out["x"] = layer.x;
    out["y"] = layer.y;
    out["width"] = layer.width;
    out["height"] = layer.height;
    out["fit"] = FitName(layer.fit);
    if (layer.pictureWidth > 0 && layer.pictureHeight > 0) {
      out["picture"] = {{"width", layer.pictureWidth}, {"height", layer.pictureHeight}};
    }
  }
  if (!layer.sizePreset.empty()) out["size_preset"] = layer.sizePreset;
  if (!layer.positionPreset.empty()) out["position_preset"] = layer.positionPreset;
  if (!layer.orientationPreset.empty()) out["orientation_preset"] = layer.orientationPreset;
  if (!layer.aspectPreset.empty()) out["aspect_preset"] = layer.aspectPreset;
  if (!layer.shapePreset.empty()) out["shape_preset"] = layer.shapePreset;
  if (!layer.clipShape.empty()) out["clip_shape"] = layer.clipShape;
  if (layer.flipH) out["flip_h"] = true;
  // Written only when it equals isMultipage: true for a multipage layer and false for a
  // single-page one. Any other combination is left out.
  if (layer.loopEnabled == layer.isMultipage) out["loop_enabled"] = layer.loopEnabled;
  if (generated) {
    out["source"] = "generated";
    if (!layer.generatedKind.empty()) out["kind"] = layer.generatedKind;
  }
  return out;
}
