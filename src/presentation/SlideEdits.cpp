// Slide and layer edits of the presentation repository: each is one read-change-write of a whole
// manifest under the presentation's lock. SetLayer and UpdateLayerPage release that lock while a
// retained document's page is prepared, and refuse to write when the manifest or the page request
// changed meanwhile.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/TemplateConfig.h"
#include "logging/Log.h"
#include "presentation/DocumentPageService.h"
#include "presentation/ManifestSlides.h"
#include "presentation/PresentationRepository.h"
#include "util/JsonNumbers.h"

using json = nlohmann::json;
using manifest_slides::FindSlide;
using manifest_slides::HasSlidesArray;
using manifest_slides::SlideId;

namespace {

// Keys that hold a file layer's position and fit on the canvas. ApplyLayerDataToEntry drops them
// when new content arrives, and SetScenePlacement rebuilds them from the client's placements.
constexpr std::array<const char*, 6> kPlacementKeys = {"x", "y", "width", "height", "fit", "picture"};
// Keys that name where a layer's content came from. SourceDescriptor copies them, and ClearLayer
// sets them to empty strings instead of removing them, so the entry stays a file slot.
constexpr std::array<const char*, 4> kSourceKeys = {"file_type", "file_name", "resource_hash", "resource_ext"};
// Capture identifiers: the first three belong to a "screen" layer, the last three to a "window"
// layer. All six are erased before the set for the new file type is written, so switching from
// window to screen leaves no window fields behind.
constexpr std::array<const char*, 6> kCaptureKeys = {"monitor_device_id", "monitor_gdi_name",
                                                     "monitor_friendly_name", "window_handle_id",
                                                     "window_title", "window_process_name"};

// A non-object entry, or one without layer_id, gives an empty string.
std::string LayerIdOf(const json& entry) { return entry.is_object() ? entry.value("layer_id", "") : std::string(); }

// Only an object whose "source" is exactly "generated" counts. A missing source reads as empty, so
// the entry is treated as a file layer.
bool IsGenerated(const json& entry) { return entry.is_object() && entry.value("source", "") == "generated"; }

// The slide's `layers` when it is an array, else null.
json* LayersOf(json& slide) {
  // A non-object slide, or a `layers` that is missing or not an array, gives null. Callers treat
  // that as "no entry", not as an error.
  if (!slide.is_object()) return nullptr;
  auto layers = slide.find("layers");
  return layers != slide.end() && layers->is_array() ? &*layers : nullptr;
}

// The scan is linear and the first object with a matching layer_id wins, so a later entry with the
// same id is never reached by these edits.
json* FindEntry(json& slide, const std::string& layerId) {
  json* layers = LayersOf(slide);
  if (layers == nullptr) return nullptr;
  for (json& entry : *layers) {
    if (entry.is_object() && LayerIdOf(entry) == layerId) return &entry;
  }
  return nullptr;
}

// Missing keys become empty strings, so the descriptor always has all four members. For example,
// an entry with only file_type "image" gives file_name "", resource_hash "" and resource_ext "".
json SourceDescriptor(const json& entry) {
  json source = json::object();
  for (const char* key : kSourceKeys) source[key] = entry.value(key, "");
  return source;
}

// The default is false only when meta.is_multipage is true. A missing or non-object meta makes it
// true, so for example a video entry without meta defaults to looping.
bool LoopDefault(const json& entry) {
  auto meta = entry.find("meta");
  const bool multipage = meta != entry.end() && meta->is_object() && meta->value("is_multipage", false);
  return !multipage;
}

// Every caller stamps before writing, even when its change turned out to be a no-op.
void Stamp(json& manifest) { manifest["updatedAt"] = PresentationRepository::GetCurrentTimestamp(); }

// A multi-page document already shown elsewhere in the presentation opens at the page shown there.
void CarryDocumentPosition(json& manifest, const std::string& sid, const std::string& layerId, SceneLayer& layer) {
  // Slides are walked in manifest order and the search stops at the first entry that qualifies.
  // When the document is shown at different pages on two slides, the earlier slide's page wins.
  // SetLayer has already checked that `slides` is an array.
  for (json& slide : manifest["slides"]) {
    json* layers = LayersOf(slide);
    if (layers == nullptr) continue;
    const bool editedSlide = SlideId(slide) == sid;
    for (const json& entry : *layers) {
      if (!entry.is_object()) continue;
      // The slot being written is skipped, so its previous content never decides its own new page.
      if (editedSlide && LayerIdOf(entry) == layerId) continue;
      if (entry.value("resource_hash", "") != layer.resourceHash) continue;
      auto meta = entry.find("meta");
      if (meta == entry.end() || !meta->is_object()) continue;
      const int page = pexon::util::ClampedMember<int>(*meta, "current_page", 0);
      // A page of 0 or below, including a missing one, counts as not positioned, and the search
      // moves on to the next entry.
      if (page <= 0) continue;
      const int clip = pexon::util::ClampedMember<int>(*meta, "current_clip", 0);
      auto clips = layer.pageClips.find(page);
      layer.currentPage = page;
      // The clip carries over only when the new content's pageClips gives that page at least that
      // many videos. With clip 3 on page 2, pageClips {2:3} keeps 3, while {2:2} or no entry for
      // page 2 resets it to 0.
      layer.currentClip = clip > 0 && clips != layer.pageClips.end() && clips->second >= clip ? clip : 0;
      return;
    }
  }
}

// Runs the write inside the page's commit guard when it has one; the result is the write's.
template <typename Write>
bool CommitWrite(const pexon::presentation::PreparedPage& page, Write&& write) {
  // page.commit receives the write as a closure and runs it. If commit never calls it, `written`
  // stays false and the caller reports a failed write.
  bool written = false;
  auto run = [&] { written = write(); };
  if (page.commit) {
    page.commit(run);
  } else {
    run();
  }
  return written;
}

}  // namespace

// A null entry becomes an object first so LoopDefault can read it. On a multi-page entry, false
// equals the default and the key is removed, while true is stored explicitly.
void SetCanonicalLoopEnabled(json& entry, bool value) {
  if (entry.is_null()) entry = json::object();
  if (value == LoopDefault(entry)) {
    entry.erase("loop_enabled");
  } else {
    entry["loop_enabled"] = value;
  }
}

// Content and source are replaced. Presets, clip shape, flip_h and layer_id are never touched
// here.
void ApplyLayerDataToEntry(json& entry, const SceneLayer& layer, const json* data) {
  if (entry.is_null()) entry = json::object();
  // All four source keys are written even when empty, so SourceDescriptor on this entry later sees
  // the same four values.
  entry["file_type"] = layer.fileType;
  entry["file_name"] = layer.fileName;
  entry["resource_hash"] = layer.resourceHash;
  entry["resource_ext"] = layer.resourceExt;

  std::string contentKey;
  // When data is given, the content key comes only from data, and an absent or null key clears it
  // even if the layer has one. Only when data is null does the layer's own key apply.
  // get<std::string> throws when the key is not a string.
  if (data != nullptr) {
    if (data->is_object()) {
      auto key = data->find("generated_content_key");
      if (key != data->end() && !key->is_null()) contentKey = key->get<std::string>();
    }
  } else {
    contentKey = layer.generatedContentKey;
  }
  if (!contentKey.empty()) {
    entry["generated_content_key"] = contentKey;
  } else {
    entry.erase("generated_content_key");
  }

  // Document meta (pages, clips) is replaced whole. No value, or a non-object value, removes meta.
  if (std::optional<json> meta = ManifestMapper::DocumentMeta(layer); meta && meta->is_object()) {
    entry["meta"] = std::move(*meta);
  } else {
    entry.erase("meta");
  }

  // Captures, url and placement are all cleared, so the new content starts with no explicit
  // position.
  for (const char* key : kCaptureKeys) entry.erase(key);
  entry.erase("url");
  for (const char* key : kPlacementKeys) entry.erase(key);

  if (layer.fileType == "screen") {
    entry["monitor_device_id"] = layer.monitorDeviceId;
    entry["monitor_gdi_name"] = layer.monitorGdiName;
    entry["monitor_friendly_name"] = layer.monitorFriendlyName;
  } else if (layer.fileType == "window") {
    entry["window_handle_id"] = layer.windowHandleId;
    entry["window_title"] = layer.windowTitle;
    entry["window_process_name"] = layer.windowProcessName;
  }

  // The loop flag is applied last because LoopDefault reads the is_multipage of the meta just
  // written. A data object without loop_enabled leaves any existing flag in place.
  if (data != nullptr && data->is_object()) {
    if (auto loop = data->find("loop_enabled"); loop != data->end()) SetCanonicalLoopEnabled(entry, loop->get<bool>());
  }
}

std::optional<PresentationRepository::LayerWrite> PresentationRepository::SetLayer(const std::string& pid,
                                                                                  const std::string& sid,
                                                                                  const std::string& layerId,
                                                                                  const SceneLayer& layer,
                                                                                  const json* data) {
  // The type is checked before locking, so a bad value costs no I/O. The later get<bool> calls
  // rely on this check.
  const bool dataIsObject = data != nullptr && data->is_object();
  if (dataIsObject) {
    auto loop = data->find("loop_enabled");
    if (loop != data->end() && !loop->is_boolean()) {
      PEXON_ERROR("slide", "SetLayer: invalid loop_enabled type pid={} sid={} layer_id={} type={}", pid, sid, layerId,
                  loop->type_name());
      return std::nullopt;
    }
  }

  // The lock is held from here on, except during the retained-document preparation below.
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest) || !HasSlidesArray(manifest)) return std::nullopt;

  // Whether the entry is generated is decided by data alone; the layer's own `generated` flag is
  // not consulted.
  const bool generated = dataIsObject && data->value("source", "") == "generated";
  SceneLayer content = layer;
  // Only multi-page content with a resource hash counts as a document: it takes its position from
  // other slides and may need page preparation.
  const bool document = !generated && content.isMultipage && !content.resourceHash.empty();
  if (document) CarryDocumentPosition(manifest, sid, layerId, content);

  pexon::presentation::PreparedPage page;
  // While the page is prepared the lock is released, so other edits to this presentation are not
  // blocked. After relocking, the manifest is re-read and compared with the copy. Any difference,
  // or stillCurrent reporting false, throws runtime_error and nothing is written.
  if (document && pexon::presentation::IsRetainedDocument(content.resourceHash)) {
    const json kept = manifest;
    lock.unlock();
    page = pexon::presentation::PrepareDocumentChange(content.resourceHash, content.currentPage,
                                                      pid + "/" + sid + "/" + layerId);
    lock.lock();
    // A failed re-read gives no value.
    if (!storage_.ReadJson(pid, manifest)) return std::nullopt;
    if (manifest != kept || (page.stillCurrent && !page.stillCurrent())) {
      throw std::runtime_error("Scene changed while preparing its document; retry the assignment");
    }
  }

  // The slide is looked up in the manifest that will be written, which after preparation is the
  // re-read one.
  json* slide = FindSlide(manifest, sid);
  if (slide == nullptr) return std::nullopt;
  if (!slide->contains("layers")) (*slide)["layers"] = json::array();

  LayerWrite result;
  // A generated entry replaces the old entry wholesale, so presets of a previous file entry are
  // lost. layer_id is forced to the slot's id and the loop flag is normalised.
  const auto storeGenerated = [&](json& entry) {
    entry = *data;
    entry["layer_id"] = layerId;
    if (auto loop = data->find("loop_enabled"); loop != data->end()) SetCanonicalLoopEnabled(entry, loop->get<bool>());
  };
  // `replaced` is taken from the old entry before it is overwritten. It stays null only when the
  // slot had no entry at all.
  if (json* existing = FindEntry(*slide, layerId)) {
    result.replaced = SourceDescriptor(*existing);
    if (generated) {
      storeGenerated(*existing);
    } else {
      ApplyLayerDataToEntry(*existing, content, data);
    }
    result.layer = *existing;
  } else {
    // A new entry is appended at the end of `layers`. layer_id is set after the content, so the
    // content cannot change the id.
    json added = json::object();
    if (generated) {
      storeGenerated(added);
    } else {
      ApplyLayerDataToEntry(added, content, data);
    }
    added["layer_id"] = layerId;
    result.layer = added;
    (*slide)["layers"].push_back(std::move(added));
  }
  // A generated entry is stored as the client sent it: it must map, or the slide could no longer
  // be read.
  if (generated) ManifestMapper::ToSceneData(*slide, pid);

  // A mapping exception from the generated-entry check above propagates before this point, so the
  // file is left unchanged.
  Stamp(manifest);
  // For a retained document, the write runs inside the prepared page's commit guard.
  if (!CommitWrite(page, [&] { return storage_.WriteJson(pid, manifest); })) return std::nullopt;
  return result;
}

std::optional<json> PresentationRepository::ClearLayer(const std::string& pid, const std::string& sid,
                                                      const std::string& layerId) {
  // The whole manifest is read and written under this one lock.
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest)) return std::nullopt;
  json* slide = FindSlide(manifest, sid);
  if (slide == nullptr) return std::nullopt;
  json* layers = LayersOf(*slide);
  // A slide without a `layers` array has nothing to clear; the call returns JSON null without
  // stamping or writing.
  if (layers == nullptr) return json(nullptr);

  // `removed` stays null when no entry has this id. The manifest is still stamped and written.
  json removed = nullptr;
  if (json* entry = FindEntry(*slide, layerId)) {
    removed = SourceDescriptor(*entry);
    if (IsGenerated(*entry)) {
      // The index is the pointer's distance from the array's first element. This holds because
      // FindEntry returns an element of this same array.
      layers->erase(layers->begin() + (entry - &(*layers)[0]));
    } else {
      // A file slot keeps layer_id, presets, placement and loop flag. The source keys become empty
      // strings, and the content key, meta and captures are removed.
      for (const char* key : kSourceKeys) (*entry)[key] = "";
      entry->erase("generated_content_key");
      entry->erase("meta");
      for (const char* key : kCaptureKeys) entry->erase(key);
    }
  }
  Stamp(manifest);
  if (!storage_.WriteJson(pid, manifest)) return std::nullopt;
  return removed;
}

std::optional<PresentationRepository::LayerPageUpdate> PresentationRepository::UpdateLayerPage(
    const std::string& pid, const std::string& sid, const std::string& layerId, int page, int clip) {
  // A negative clip is refused before locking. `page` itself is not range-checked here.
  if (clip < 0) throw std::invalid_argument("current_clip must be a whole number from 0");

  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest)) return std::nullopt;
  json* slide = FindSlide(manifest, sid);
  json* edited = slide != nullptr ? FindEntry(*slide, layerId) : nullptr;
  if (edited == nullptr) return std::nullopt;

  // An empty hash means no document sharing: only the edited entry changes.
  const std::string hash = edited->value("resource_hash", "");
  pexon::presentation::PreparedPage prepared;
  // Preparation runs unlocked, as in SetLayer, but the check afterwards is narrower. Only the
  // edited entry must still exist and show the same document. Other changes made meanwhile are
  // kept, because the freshly re-read manifest is the one written.
  if (!hash.empty() && pexon::presentation::IsRetainedDocument(hash)) {
    lock.unlock();
    prepared = pexon::presentation::PrepareDocumentChange(hash, page, pid + "/" + hash);
    lock.lock();
    if (!storage_.ReadJson(pid, manifest)) return std::nullopt;
    slide = FindSlide(manifest, sid);
    edited = slide != nullptr ? FindEntry(*slide, layerId) : nullptr;
    if (edited == nullptr) return std::nullopt;
    if (edited->value("resource_hash", "") != hash || (prepared.stillCurrent && !prepared.stillCurrent())) {
      throw std::runtime_error("Document page request was superseded or its layer was replaced");
    }
  }

  // The video step is validated on a throwaway copy of the entry's meta with the requested clip,
  // through ReadVideoSteps. Its exception leaves the file unchanged. Clip 0 needs no check.
  if (clip != 0) {
    auto meta = edited->find("meta");
    json steps = meta != edited->end() && meta->is_object() ? *meta : json::object();
    steps["current_clip"] = clip;
    SceneLayer probe;
    probe.currentPage = page;
    ManifestMapper::ReadVideoSteps(steps, probe);
  }

  // The edited entry's page_clips is copied to every entry showing the same document, so they
  // share one table. When the edited entry has none, the others keep theirs.
  json clips = nullptr;
  if (auto meta = edited->find("meta"); meta != edited->end() && meta->is_object()) {
    clips = meta->value("page_clips", json());
  }

  // pageStep returns whether anything changed. Clip 0 is stored by removing current_clip. For
  // example, stored page 2 with no clip and a request for page 2, clip 0 reports no change.
  const auto pageStep = [&](json& entry) {
    json& meta = entry["meta"];
    if (!meta.is_object()) meta = json::object();
    bool changed = pexon::util::ClampedMember<int>(meta, "current_page", 0) != page ||
                   pexon::util::ClampedMember<int>(meta, "current_clip", 0) != clip;
    meta["current_page"] = page;
    if (clip < 1) {
      meta.erase("current_clip");
    } else {
      meta["current_clip"] = clip;
    }
    if (!clips.is_null() && meta.value("page_clips", json()) != clips) {
      meta["page_clips"] = clips;
      changed = true;
    }
    return changed;
  };

  LayerPageUpdate result;
  result.resourceHash = hash;
  // The edited slide comes first in the list, but only when its own entry changed.
  if (pageStep(*edited)) result.changedSceneIds.push_back(sid);
  if (!hash.empty()) {
    for (json& other : manifest["slides"]) {
      json* layers = LayersOf(other);
      if (layers == nullptr) continue;
      bool changed = false;
      for (json& entry : *layers) {
        // The edited entry is skipped by address. Other entries with the same hash, on this slide
        // too, are moved to the same page and clip.
        if (&entry == edited || !entry.is_object() || entry.value("resource_hash", "") != hash) continue;
        changed = pageStep(entry) || changed;
      }
      const std::string otherId = SlideId(other);
      // This skips an id already listed, such as the edited slide's own id when another of its
      // entries also changed.
      if (changed && std::find(result.changedSceneIds.begin(), result.changedSceneIds.end(), otherId) ==
                         result.changedSceneIds.end()) {
        result.changedSceneIds.push_back(otherId);
      }
    }
  }

  // The manifest is stamped and written even when no entry changed.
  Stamp(manifest);
  if (!CommitWrite(prepared, [&] { return storage_.WriteJson(pid, manifest); })) return std::nullopt;
  return result;
}

bool PresentationRepository::MutateLayerEntry(const std::string& pid, const std::string& sid,
                                              const std::string& layerId, const LayerEdit& edit) {
  // The edit runs under the lock and is not mapped afterwards, so it must leave an entry the
  // mapper can still read.
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest)) return false;
  json* slide = FindSlide(manifest, sid);
  json* entry = slide != nullptr ? FindEntry(*slide, layerId) : nullptr;
  if (entry == nullptr) return false;
  edit(*entry);
  Stamp(manifest);
  return storage_.WriteJson(pid, manifest);
}

bool PresentationRepository::UpdateLayerPresets(const std::string& pid, const std::string& sid,
                                                const std::string& layerId, const std::string& size,
                                                const std::string& position, const std::string& orientation,
                                                const std::string& aspect, const std::string& shape, int flip) {
  // The pointers refer to the arguments. This is valid because MutateLayerEntry runs the lambda
  // before returning.
  const std::array<std::pair<const char*, const std::string*>, 5> presets = {{{"size_preset", &size},
                                                                              {"position_preset", &position},
                                                                              {"orientation_preset", &orientation},
                                                                              {"aspect_preset", &aspect},
                                                                              {"shape_preset", &shape}}};
  return MutateLayerEntry(pid, sid, layerId, [&](json& entry) {
    for (const auto& [key, value] : presets) {
      if (value->empty()) {
        entry.erase(key);
      } else {
        entry[key] = *value;
      }
    }
    // Flip is tri-state: a negative value leaves flip_h as stored.
    if (flip == 0) {
      entry.erase("flip_h");
    } else if (flip > 0) {
      entry["flip_h"] = true;
    }
  });
}

bool PresentationRepository::UpdateLayerLoop(const std::string& pid, const std::string& sid,
                                             const std::string& layerId, bool loop) {
  // The flag is stored only when it differs from the default. For example, loop true on a
  // single-page entry removes loop_enabled.
  return MutateLayerEntry(pid, sid, layerId, [loop](json& entry) { SetCanonicalLoopEnabled(entry, loop); });
}

bool PresentationRepository::EditSlide(const std::string& pid, const std::string& sid, bool stamp,
                                       const std::function<void(json& slide)>& change) {
  // If `change` throws, the exception leaves before the write, so the file is unchanged.
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest)) return false;
  json* slide = FindSlide(manifest, sid);
  if (slide == nullptr) return false;
  change(*slide);
  if (stamp) Stamp(manifest);
  return storage_.WriteJson(pid, manifest);
}

bool PresentationRepository::UpdateSlideMeta(const std::string& pid, const std::string& sid, const json& meta) {
  return EditSlide(pid, sid, true, [&](json& slide) {
    // A missing or non-object meta is replaced by an empty object before the copy. A non-object
    // argument therefore only ensures that meta exists.
    json& stored = slide["meta"];
    if (!stored.is_object()) stored = json::object();
    if (meta.is_object()) {
      if (auto notes = meta.find("notes"); notes != meta.end()) stored["notes"] = *notes;
      if (auto script = meta.find("presenterScript"); script != meta.end()) stored["presenterScript"] = *script;
    }
    // Notes are stored as sent: the slide must still map, or it could no longer be read.
    ManifestMapper::ToSceneData(slide, pid);
  });
}

bool PresentationRepository::UpdateLayoutPreset(const std::string& pid, const std::string& sid,
                                                const std::string& preset) {
  return EditSlide(pid, sid, true, [&](json& slide) {
    // An empty preset removes the key, so the slide falls back to whatever the mapper uses when
    // the key is absent.
    if (preset.empty()) {
      slide.erase("layout_preset");
    } else {
      slide["layout_preset"] = preset;
    }
  });
}

bool PresentationRepository::UpdateWebcamPresets(const std::string& pid, const std::string& sid,
                                                 const std::string& size, const std::string& position,
                                                 const std::string& aspect, const std::string& shape) {
  return EditSlide(pid, sid, true, [&](json& slide) {
    // The presets are rebuilt from scratch: an empty argument removes that preset instead of
    // keeping the stored one, and four empty arguments remove webcam_presets.
    json presets = json::object();
    if (!size.empty()) presets["size_preset"] = size;
    if (!position.empty()) presets["position_preset"] = position;
    if (!aspect.empty()) presets["aspect_preset"] = aspect;
    if (!shape.empty()) presets["shape_preset"] = shape;
    if (presets.empty()) {
      slide.erase("webcam_presets");
    } else {
      slide["webcam_presets"] = std::move(presets);
    }
  });
}

bool PresentationRepository::SetScenePlacement(const std::string& pid, const std::string& sid,
                                               const json& placements, const json& camera) {
  // Wrong argument types give false before any lock or read.
  if (!placements.is_array() || !(camera.is_null() || camera.is_object())) return false;
  return EditSlide(pid, sid, false, [&](json& slide) {
    if (json* layers = LayersOf(slide)) {
      for (json& entry : *layers) {
        // Generated entries keep their own placement. Every file entry first loses its placement,
        // so one missing from `placements` is left with none.
        if (!entry.is_object() || IsGenerated(entry)) continue;
        for (const char* key : kPlacementKeys) entry.erase(key);
        const std::string id = entry.value("layer_id", "");
        // Every matching placement is applied in order, so a later one with the same id overrides
        // the earlier keys. Null values are skipped, which leaves those keys removed.
        for (const json& placement : placements) {
          if (!placement.is_object() || placement.value("layer_id", "") != id) continue;
          for (const char* key : kPlacementKeys) {
            auto value = placement.find(key);
            if (value != placement.end() && !value->is_null()) entry[key] = *value;
          }
        }
      }
    }
    // A null camera removes the stored rectangle.
    if (camera.is_null()) {
      slide.erase("webcam_rect");
    } else {
      slide["webcam_rect"] = camera;
    }
    // Placement is stored as sent: the slide must still map, or it could no longer be read.
    ManifestMapper::ToSceneData(slide, pid);
  });
}

std::optional<slot_remap::SceneSlots> PresentationRepository::MutateSceneSlots(const std::string& pid,
                                                                               const std::string& sid,
                                                                               const SlotChange& change) {
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest)) return std::nullopt;
  json* slide = FindSlide(manifest, sid);
  if (slide == nullptr) throw SceneSlotNotFound("No scene: " + sid);
  // The current slots are read before `change` runs. `change` also gets the whole manifest, for
  // edits beyond this slide.
  const slot_remap::SceneSlots current = ManifestMapper::ReadSceneSlots(*slide, pid);
  std::optional<slot_remap::SceneSlots> changed = change(manifest, *slide, current);
  // No value means nothing is stamped or written.
  if (!changed) return std::nullopt;
  (*slide)["layers"] = changed->layers;
  // Layers are replaced wholesale, and parked entries are stored through StoreParked.
  slot_remap::StoreParked(*slide, changed->parkedLayers);
  Stamp(manifest);
  if (!storage_.WriteJson(pid, manifest)) return std::nullopt;
  return changed;
}

namespace {

// Null when no template by that name is configured.
const TemplateConfig* LookUpTemplate(const std::string& name) {
  return TemplateConfigManager::getInstance().getTemplateConfigPtr(name);
}

}  // namespace

bool PresentationRepository::UpdateSlideTemplate(const std::string& pid, const std::string& sid,
                                                 const std::string& templateName) {
  // An unknown target template gives false before the manifest is locked.
  if (LookUpTemplate(templateName) == nullptr) return false;
  try {
    return MutateSceneSlots(pid, sid,
                            [&](json&, json& slide, const slot_remap::SceneSlots& current) {
                              // The old template name is read before it is overwritten, so Remap
                              // can move slots from the old layout to the new one and draw ids for
                              // new entries.
                              const std::string old = slide.value("template", "");
                              slide["template"] = templateName;
                              return std::optional<slot_remap::SceneSlots>(slot_remap::Remap(
                                  current, old, templateName, LookUpTemplate, ManifestStorage::GenerateUUID));
                            })
        .has_value();
  } catch (const SceneSlotNotFound&) {
    // A missing slide is reported as false here instead of as an exception.
    return false;
  }
}

std::optional<slot_remap::SceneSlots> PresentationRepository::UseParkedLayer(const std::string& pid,
                                                                             const std::string& sid,
                                                                             const std::string& parkedId,
                                                                             const std::string& slotId) {
  return MutateSceneSlots(pid, sid, [&](json&, json& slide, const slot_remap::SceneSlots& current) {
    const std::string name = slide.value("template", "");
    // An unknown template on the slide throws SceneSlotNotFound out to the caller, and nothing is
    // written.
    const TemplateConfig* templ = LookUpTemplate(name);
    if (templ == nullptr) throw SceneSlotNotFound("Unknown template: " + name);
    try {
      return std::optional<slot_remap::SceneSlots>(
          slot_remap::UseParked(current, name, *templ, parkedId, slotId, ManifestStorage::GenerateUUID));
    } catch (const std::invalid_argument& e) {
      throw SceneSlotNotFound(e.what());
    }
  });
}

std::optional<json> PresentationRepository::RemoveParkedLayer(const std::string& pid, const std::string& sid,
                                                              const std::string& parkedId) {
  // RemoveParked fills `removed` through the captured reference. It is returned only after a
  // successful write.
  json removed;
  const auto written = MutateSceneSlots(pid, sid, [&](json&, json&, const slot_remap::SceneSlots& current) {
    try {
      return std::optional<slot_remap::SceneSlots>(slot_remap::RemoveParked(current, parkedId, removed));
    } catch (const std::invalid_argument& e) {
      throw SceneSlotNotFound(e.what());
    }
  });
  // A failed write gives no value, even though `removed` may already be filled.
  if (!written) return std::nullopt;
  return removed;
}
