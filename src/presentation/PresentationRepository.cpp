/*
 * Reads and writes presentations as manifest documents through ManifestStorage and maps them to
 * PresentationData and SceneData with ManifestMapper. Each public operation takes the
 * presentation's lock first, then calls the *_Unlocked helpers or ReadJson and WriteJson inside
 * it, so those helpers run only under that lock. SaveMerge combines a client document with the
 * stored one: it carries over stored meta and omitted layers, enforces the Quick Recording
 * workflow rules, upgrades and maps the result, then saves it through Save_Unlocked. Slide edits
 * read the whole manifest, change it and write it back as one file.
 */
#include "presentation/PresentationRepository.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/ResolutionConfig.h"
#include "logging/Log.h"
#include "presentation/EngineEventSink.h"
#include "presentation/ManifestMigration.h"
#include "presentation/ManifestSlides.h"

using json = nlohmann::json;

namespace {

// At most this many more ids are tried when a new id is already taken.
constexpr int kExtraIdAttempts = 5;

using manifest_slides::HasSlidesArray;
using manifest_slides::SlideId;

std::string WorkflowPolicy(const json& manifest) {
  // The default applies only when the member is missing; value() throws json::type_error on a
  // non-object manifest or a policy that is not a string.
  return manifest.value("workflowPolicy", PresentationRepository::kWorkflowStandard);
}

double RecencyKey(const PresentationData& p) {
  // Last opened wins, then last updated, then created: lastOpenedAt 0 with updatedAt 1700 gives
  // 1700.
  if (p.lastOpenedAt > 0) return p.lastOpenedAt;
  if (p.updatedAt > 0) return p.updatedAt;
  return p.createdAt;
}

// What SaveMerge keeps of the stored slides, by slide id.
struct StoredSlides {
  // Every stored slide with a non-empty id, including those without layers or meta, so MergeSlide
  // can tell a known slide from a new one.
  std::set<std::string> ids;
  std::map<std::string, json> layers;
  std::map<std::string, json> parkedLayers;
  // Only meta that is a JSON object is kept.
  std::map<std::string, json> meta;
};

struct MergeCounts {
  std::size_t slides = 0;
  std::size_t layersPreserved = 0;
  std::size_t layersExplicit = 0;
  std::size_t metaPreserved = 0;
  std::size_t transportPreserved = 0;
};

// The result of ReadSceneSlots is discarded; any exception it throws leaves SaveMerge before
// anything is written.
void ValidateSlides(const json& document, const std::string& pid) {
  if (!HasSlidesArray(document)) return;
  for (const json& slide : document["slides"]) ManifestMapper::ReadSceneSlots(slide, pid);
}

StoredSlides CollectStoredSlides(const json& stored) {
  StoredSlides result;
  // Called only when stored has a slides array. Slides with an empty or missing id are left out,
  // and a later slide with a repeated id replaces the earlier one's entries.
  for (const json& slide : stored["slides"]) {
    const std::string id = slide.value("id", "");
    if (id.empty()) continue;
    result.ids.insert(id);
    if (auto layers = slide.find("layers"); layers != slide.end()) result.layers[id] = *layers;
    if (auto parked = slide.find("parked_layers"); parked != slide.end()) result.parkedLayers[id] = *parked;
    if (auto meta = slide.find("meta"); meta != slide.end() && meta->is_object()) result.meta[id] = *meta;
  }
  return result;
}

// Gives explicit layers that left out `loop_enabled` the stored value of the same layer id.
void RestoreTransport(json& layers, const json& storedLayers, MergeCounts& counts) {
  std::map<std::string, const json*> byId;
  for (const json& entry : storedLayers) {
    const std::string id = entry.value("layer_id", "");
    // A later stored entry with the same layer_id replaces the earlier one.
    if (!id.empty()) byId[id] = &entry;
  }
  for (json& entry : layers) {
    // An incoming layer without layer_id looks up "", which never matches, because empty ids are
    // not stored in byId.
    auto stored = byId.find(entry.value("layer_id", ""));
    if (stored == byId.end()) continue;
    // An explicit loop_enabled, even false, is kept as sent.
    if (entry.contains("loop_enabled")) continue;
    const json& source = *stored->second;
    if (!source.is_object()) continue;
    if (auto loop = source.find("loop_enabled"); loop != source.end()) {
      entry["loop_enabled"] = *loop;
      ++counts.transportPreserved;
    }
  }
}

// Example: stored slide S has meta {notes:"a"} and layers [L]. An incoming S without layers gets
// that meta and [L]. An incoming S with [L2] keeps L2 and only gains loop_enabled from L if L2
// leaves it out.
void MergeSlide(json& slide, const StoredSlides& stored, MergeCounts& counts) {
  ++counts.slides;
  const std::string id = slide.value("id", "");
  if (auto meta = stored.meta.find(id); meta != stored.meta.end()) {
    slide["meta"] = meta->second;
    ++counts.metaPreserved;
  } else if (stored.ids.count(id) > 0) {
    slide.erase("meta");
  }

  if (!slide.contains("layers")) {
    // Layers and parked layers are both taken from storage, or parked layers are removed, so the
    // client's parked layers never pair with the stored layers.
    if (auto parked = stored.parkedLayers.find(id); parked != stored.parkedLayers.end()) {
      slide["parked_layers"] = parked->second;
    } else {
      slide.erase("parked_layers");
    }
    auto layers = stored.layers.find(id);
    // New slides without layers were refused earlier, but a stored slide that had no layers member
    // gets an empty array here.
    slide["layers"] = layers != stored.layers.end() ? layers->second : json::array();
    ++counts.layersPreserved;
    return;
  }

  ++counts.layersExplicit;
  auto storedLayers = stored.layers.find(id);
  json& layers = slide["layers"];
  if (storedLayers != stored.layers.end() && layers.is_array() && storedLayers->second.is_array()) {
    RestoreTransport(layers, storedLayers->second, counts);
  }
}

}  // namespace

std::string PresentationRepository::NewPresentationId() { return ManifestStorage::GenerateUUID(); }

// Tries at most 1 + kExtraIdAttempts = 6 ids and returns empty when all are taken. The checks hold
// no presentation lock.
std::string PresentationRepository::FreshPresentationId() {
  std::string id = NewPresentationId();
  for (int attempt = 0; attempt < kExtraIdAttempts && storage_.PresentationExists(id); ++attempt) {
    id = NewPresentationId();
  }
  return storage_.PresentationExists(id) ? std::string() : id;
}

double PresentationRepository::GetCurrentTimestamp() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Seconds since the epoch with millisecond precision: 1234567 ms gives 1234.567.
  return static_cast<double>(ms) / 1000.0;
}

std::vector<PresentationData> PresentationRepository::GetAll() {
  std::vector<PresentationData> result;
  // Each manifest is read under its own lock, one at a time. Unreadable manifests and manifests
  // that fail to map are left out instead of failing the list, which is then sorted newest first.
  for (const std::string& pid : storage_.GetAllPresentationIds()) {
    auto lock = storage_.AcquireLock(pid);
    try {
      if (auto presentation = GetById_Unlocked(pid)) result.push_back(std::move(*presentation));
    } catch (const json::exception& e) {
      PEXON_ERROR("slide", "GetAll: skipped pid={}, its manifest cannot be mapped: {}", pid, e.what());
    } catch (const std::invalid_argument& e) {
      PEXON_ERROR("slide", "GetAll: skipped pid={}, its manifest cannot be mapped: {}", pid, e.what());
    }
  }
  std::sort(result.begin(), result.end(),
            [](const PresentationData& a, const PresentationData& b) { return RecencyKey(a) > RecencyKey(b); });
  return result;
}

std::optional<PresentationData> PresentationRepository::GetById(const std::string& pid) {
  auto lock = storage_.AcquireLock(pid);
  return GetById_Unlocked(pid);
}

std::optional<PresentationData> PresentationRepository::GetById_Unlocked(const std::string& pid) {
  json manifest;
  // The caller holds the lock. nullopt means only that the manifest could not be read; a mapping
  // failure throws.
  if (!storage_.ReadJson(pid, manifest)) return std::nullopt;
  return ManifestMapper::ToPresentationData(manifest, pid);
}

std::optional<PresentationData> PresentationRepository::Create(const std::string& title) {
  const std::string id = FreshPresentationId();
  if (id.empty() || !storage_.CreatePresentationDir(id)) return std::nullopt;

  PresentationData presentation;
  presentation.id = id;
  presentation.title = title;
  const double now = GetCurrentTimestamp();
  presentation.createdAt = now;
  presentation.updatedAt = now;
  // 0 means never opened, so RecencyKey falls back to updatedAt.
  presentation.lastOpenedAt = 0;
  presentation.scope = kScopeLibrary;
  presentation.workflowPolicy = kWorkflowStandard;

  auto lock = storage_.AcquireLock(id);
  if (!Save_Unlocked(presentation)) return std::nullopt;
  return presentation;
}

bool PresentationRepository::Save(const PresentationData& presentation) {
  auto lock = storage_.AcquireLock(presentation.id);
  return Save_Unlocked(presentation);
}

bool PresentationRepository::Save_Unlocked(const PresentationData& presentation) {
  // The folder result is ignored, since a failure then shows up as a failed write. The current
  // resolution string replaces whatever the data held.
  storage_.CreatePresentationDir(presentation.id);
  PresentationData stamped = presentation;
  stamped.resolution = GetResolutionString();
  return storage_.WriteJson(stamped.id, ManifestMapper::ToJson(stamped));
}

bool PresentationRepository::SaveMerge(const std::string& pid, const json& incoming) {
  auto lock = storage_.AcquireLock(pid);

  // Works on a copy; the caller's document is never changed.
  json merged = incoming;
  ValidateSlides(merged, pid);

  json stored;
  const bool storedRead = storage_.ReadJson(pid, stored);
  StoredSlides storedSlides;
  if (storedRead && HasSlidesArray(stored)) {
    ValidateSlides(stored, pid);
    storedSlides = CollectStoredSlides(stored);
  }

  // Workflow rule: a presentation becomes a Quick Recording session only while it is stored
  // empty, stays one until promoted, and a session keeps its one-slide shape.
  const std::string storedPolicy = storedRead && stored.is_object() ? WorkflowPolicy(stored) : kWorkflowStandard;
  const std::string requestedPolicy = WorkflowPolicy(merged);
  // Stored empty means no readable manifest, a non-object, no slides member, or an empty slides
  // array; a slides member that is not an array counts as not empty.
  bool storedEmpty = !storedRead || !stored.is_object() || !stored.contains("slides");
  if (!storedEmpty) {
    const json& slides = stored["slides"];
    storedEmpty = slides.is_array() && slides.empty();
  }
  bool refused = false;
  // Any policy other than the two known ones is refused. A Quick Recording save needs scope
  // session, a non-empty sessionId and exactly one slide, and over a stored standard presentation
  // it is allowed only when a manifest was read and is empty. A standard save over a stored
  // session is refused, so sessions leave that policy only through PromoteSession.
  if (requestedPolicy != kWorkflowStandard && requestedPolicy != kWorkflowQuickRecording) {
    refused = true;
  } else if (requestedPolicy == kWorkflowQuickRecording) {
    const bool sessionShape = merged.value("scope", kScopeLibrary) == kScopeSession &&
                              !merged.value("sessionId", "").empty() && HasSlidesArray(merged) &&
                              merged["slides"].size() == 1;
    refused = !sessionShape || (storedPolicy == kWorkflowStandard && !(storedRead && storedEmpty));
  } else if (storedPolicy == kWorkflowQuickRecording) {
    refused = true;
  }
  if (refused) {
    PEXON_WARN("slide", "SaveMerge: rejected Quick Recording workflow mutation pid={}", pid);
    return false;
  }

  // A slide the server has never stored must bring its layers.
  if (HasSlidesArray(merged)) {
    // Checked before any merge so nothing is written: a slide whose id is not stored, including
    // one with no id, must send its layers.
    for (const json& slide : merged["slides"]) {
      const std::string sid = slide.value("id", "");
      if (slide.contains("layers") || storedSlides.ids.count(sid) > 0) continue;
      PEXON_ERROR("slide",
                  "SaveMerge: rejecting new slide {} because layers are omitted and no on-disk predecessor exists; "
                  "pid={}",
                  sid, pid);
      pexon::presentation::SendEngineEvent("error", "presentation.savemerge",
                                           "Rejected new slide with omitted layers and no on-disk predecessor",
                                           {{"pid", pid}, {"sid", sid}});
      return false;
    }
  }

  MergeCounts counts;
  if (HasSlidesArray(merged)) {
    for (json& slide : merged["slides"]) MergeSlide(slide, storedSlides, counts);
  }
  PEXON_INFO("slide",
             "SaveMerge: pid={} slides={} layers_preserved={} layers_explicit={} meta_preserved={} "
             "transport_preserved={}",
             pid, counts.slides, counts.layersPreserved, counts.layersExplicit, counts.metaPreserved,
             counts.transportPreserved);

  // Keep the stored schema version so that the upgrade treats the document as what it is.
  auto version = merged.find("manifestVersion");
  // The stored version is copied only when the incoming one is missing or not an integer and the
  // stored presentation is not empty; otherwise the version stays as sent.
  if ((version == merged.end() || !version->is_number_integer()) && !storedEmpty) {
    if (auto storedVersion = stored.find("manifestVersion");
        storedVersion != stored.end() && storedVersion->is_number_integer()) {
      merged["manifestVersion"] = *storedVersion;
    }
  }

  // Upgraded on the merged document before mapping; the saved manifest then carries
  // kManifestVersion from PresentationFields.
  pexon::migration::UpgradeManifest(merged);
  PresentationData presentation = ManifestMapper::ToPresentationData(merged, pid);
  // The document is stored under the presentation this save holds the lock of, whatever id the
  // client's object names.
  presentation.id = pid;
  return Save_Unlocked(presentation);
}

bool PresentationRepository::Delete(const std::string& pid) {
  // Held while the folder is removed, so a SavePreview waiting on this lock then fails to read the
  // manifest and gives up.
  auto lock = storage_.AcquireLock(pid);
  return storage_.DeletePresentationDir(pid);
}

bool PresentationRepository::UpdateTitle(const std::string& pid, const std::string& title) {
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  // Edits the raw manifest without mapping or upgrade, so unknown members survive and the
  // resolution is not restamped.
  if (!storage_.ReadJson(pid, manifest)) return false;
  manifest["title"] = title;
  manifest["updatedAt"] = GetCurrentTimestamp();
  return storage_.WriteJson(pid, manifest);
}

bool PresentationRepository::UpdateLastOpenedAt(const std::string& pid, double timestamp) {
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest)) return false;
  // updatedAt is left unchanged.
  manifest["lastOpenedAt"] = timestamp;
  return storage_.WriteJson(pid, manifest);
}

std::optional<PresentationData> PresentationRepository::PromoteSession(const std::string& pid,
                                                                       const std::string& title) {
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest) || !manifest.is_object()) return std::nullopt;
  // Only a Quick Recording session in session scope can be promoted; it becomes a standard library
  // presentation, with sessionId removed and opened now.
  if (WorkflowPolicy(manifest) != kWorkflowQuickRecording || manifest.value("scope", kScopeLibrary) != kScopeSession) {
    PEXON_WARN("slide", "PromoteSession: pid={} is not a Quick Recording session", pid);
    return std::nullopt;
  }
  manifest["title"] = title;
  manifest["scope"] = kScopeLibrary;
  manifest["workflowPolicy"] = kWorkflowStandard;
  manifest.erase("sessionId");
  const double now = GetCurrentTimestamp();
  manifest["updatedAt"] = now;
  manifest["lastOpenedAt"] = now;
  if (!storage_.WriteJson(pid, manifest)) return std::nullopt;
  // Read back under the same lock, so the result matches what was just written.
  return GetById_Unlocked(pid);
}

std::optional<PresentationData> PresentationRepository::Clone(const std::string& pid, const std::string& title) {
  auto sourceLock = storage_.AcquireLock(pid);
  std::optional<PresentationData> source = GetById_Unlocked(pid);
  // The source lock is held for the whole clone. Quick Recording sources are never cloned.
  if (!source || source->workflowPolicy == kWorkflowQuickRecording) return std::nullopt;

  // The copy's id must be free: a taken id would overwrite another presentation.
  const std::string newId = FreshPresentationId();
  if (newId.empty()) {
    PEXON_ERROR("slide", "Clone: found no free presentation id for a copy of pid={}", pid);
    return std::nullopt;
  }
  auto copyLock = storage_.AcquireLock(newId);
  // Checked again under the copy's lock, because FreshPresentationId checked without holding it.
  if (storage_.PresentationExists(newId) || !storage_.CreatePresentationDir(newId)) return std::nullopt;

  PresentationData copy = std::move(*source);
  copy.id = newId;
  // An empty title gives "Copy of " followed by the source title.
  copy.title = title.empty() ? "Copy of " + copy.title : title;
  const double now = GetCurrentTimestamp();
  copy.createdAt = now;
  copy.updatedAt = now;
  copy.lastOpenedAt = 0;
  copy.scope = kScopeLibrary;
  copy.sessionId.clear();
  // Every slide gets a new id, and slide folders are not copied, so the copy starts without
  // previews.
  for (SceneData& slide : copy.slides) {
    slide.presentationId = newId;
    slide.id = ManifestStorage::GenerateUUID();
  }
  // Written directly rather than through Save_Unlocked, so the resolution is kept from the source
  // instead of restamped.
  if (!storage_.WriteJson(newId, ManifestMapper::ToJson(copy))) return std::nullopt;
  return copy;
}

// fn runs under the lock on the first slide with the id. std::mutex is not recursive, so fn must
// not call back into this repository for the same pid.
bool PresentationRepository::WithScene(const std::string& pid, const std::string& sid,
                                       const std::function<void(const SceneData&)>& fn) {
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest)) return false;
  if (!HasSlidesArray(manifest)) {
    PEXON_ERROR("slide", "[PresentationRepository] No slides array in manifest");
    return false;
  }
  for (const json& slide : manifest["slides"]) {
    if (SlideId(slide) != sid) continue;
    fn(ManifestMapper::ToSceneData(slide, pid));
    return true;
  }
  PEXON_ERROR("slide", "[PresentationRepository] Scene not found: {}", sid);
  return false;
}

std::optional<SceneData> PresentationRepository::GetScene(const std::string& pid, const std::string& sid) {
  std::optional<SceneData> result;
  if (!WithScene(pid, sid, [&result](const SceneData& scene) { result = scene; })) return std::nullopt;
  return result;
}

std::optional<SceneData> PresentationRepository::AddScene(const std::string& pid, const std::string& templateName) {
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest)) return std::nullopt;
  // A Quick Recording session keeps its single slide, so no slide is added.
  if (WorkflowPolicy(manifest) == kWorkflowQuickRecording) return std::nullopt;

  const std::string sid = ManifestStorage::GenerateUUID();
  const std::string templ = templateName.empty() ? "template1" : templateName;
  if (!manifest.contains("slides")) manifest["slides"] = json::array();
  manifest["slides"].push_back({{"id", sid}, {"template", templ}, {"layers", json::array()}});
  manifest["updatedAt"] = GetCurrentTimestamp();
  if (!storage_.WriteJson(pid, manifest)) return std::nullopt;

  // Made after the manifest is written, and a failure is ignored; SavePreview recreates a missing
  // slide folder later.
  storage_.CreateSlideDir(pid, sid);
  SceneData scene;
  scene.type = "SLIDE";
  scene.presentationId = pid;
  scene.id = sid;
  scene.templateName = templ;
  return scene;
}

bool PresentationRepository::DeleteScene(const std::string& pid, const std::string& sid) {
  auto lock = storage_.AcquireLock(pid);
  json manifest;
  if (!storage_.ReadJson(pid, manifest)) return false;
  if (WorkflowPolicy(manifest) == kWorkflowQuickRecording || !HasSlidesArray(manifest)) return false;
  json& slides = manifest["slides"];
  // Removes every slide with the id, not only the first. An unknown id still rewrites the manifest
  // with a new updatedAt, and the slide's folder stays on disk.
  slides.erase(std::remove_if(slides.begin(), slides.end(), [&sid](const json& slide) { return SlideId(slide) == sid; }),
               slides.end());
  manifest["updatedAt"] = GetCurrentTimestamp();
  return storage_.WriteJson(pid, manifest);
}
