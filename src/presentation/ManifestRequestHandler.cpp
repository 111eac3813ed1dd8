/*
 * Answers manifest requests: HandleRequest reads the `action` member, looks it up in a fixed table
 * and runs the matching handler, which reads its parameters from the same JSON object and fills a
 * shared reply that is then serialized. Handlers reach stored data through short-lived
 * PresentationRepository, ManifestStorage and TagStorage objects and the template configuration
 * singleton. Every reply carries `success`, with `error` on failure and `status` only when a
 * handler refuses a request outright. Actions that change slides first pass the Quick Recording
 * workflow checks, and client text is passed through Shown before it reaches a log line.
 */
#include "presentation/ManifestRequestHandler.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/TemplateConfig.h"
#include "logging/Log.h"
#include "presentation/ManifestMapper.h"
#include "presentation/ManifestStorage.h"
#include "presentation/PresentationRepository.h"
#include "presentation/TagStorage.h"
#include "util/Base64.h"
#include "util/JsonNumbers.h"

using json = nlohmann::json;

namespace {

// Values for the reply's `status` member, set only through Refuse; plain failures from Fail carry
// no status at all.
constexpr int kStatusMissing = 400;
constexpr int kStatusNotFound = 404;
constexpr int kStatusForbidden = 409;
// One refusal text shared by RefusedByWorkflow and SavePresentation, so every workflow refusal
// reads the same to the client.
constexpr const char* kPolicyRefusal = "Quick Recording workflow policy forbids this change";

// A member read as a string: missing reads as empty; another type throws.
std::string Str(const json& request, const char* key) { return request.value(key, std::string()); }
// A whole number: missing reads as 0, a value beyond int is clamped; another type throws.
int Int(const json& request, const char* key) { return pexon::util::ClampedMember<int>(request, key, 0); }

// Client text as it may appear in a log line: control characters become '?', so a value cannot
// start a line of its own.
std::string Shown(const std::string& text) {
  // Works on a copy, byte by byte: bytes of 0x80 and above are left alone, so multibyte UTF-8 text
  // passes through unchanged, while for example "a\nb" is logged as "a?b".
  std::string shown = text;
  for (char& c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return shown;
}

void Fail(json& reply, const std::string& error) {
  reply["success"] = false;
  reply["error"] = error;
}

// Refuse is Fail plus a numeric `status`; handlers use it for missing members, unknown
// presentations or slots, and workflow refusals.
void Refuse(json& reply, int status, const std::string& error) {
  Fail(reply, error);
  reply["status"] = status;
}

void Succeed(json& reply) { reply["success"] = true; }

// Sets `success` from the result, with the error text on failure.
void Outcome(json& reply, bool ok, const char* error) {
  if (ok) {
    Succeed(reply);
  } else {
    Fail(reply, error);
  }
}

// Sends both lists after a parked layer is used, so the client receives the slide's active and
// parked layers in one reply.
void SlotsReply(json& reply, const slot_remap::SceneSlots& slots) {
  reply["layers"] = slots.layers;
  reply["parked_layers"] = slots.parkedLayers;
}

// Policy check of actions that change a presentation's slides: true when refused.
bool RefusedByWorkflow(PresentationRepository& repository, const std::string& pid, json& reply) {
  // A presentation that is not found is not refused here and is left for the action itself to
  // handle; only a stored Quick Recording policy refuses, with 409.
  const std::optional<PresentationData> stored = repository.GetById(pid);
  if (!stored || stored->workflowPolicy != PresentationRepository::kWorkflowQuickRecording) return false;
  Refuse(reply, kStatusForbidden, kPolicyRefusal);
  return true;
}

// The first empty member of `names` refuses the request with 400.
bool RefusedForMissing(const std::string& action, const json& request, std::initializer_list<const char*> names,
                       json& reply) {
  // Names are checked in the order given, so a request lacking both `sid` and `parked_id` is
  // refused as "Missing sid". A member of a non-string type throws from Str instead of being
  // reported as missing.
  for (const char* name : names) {
    if (!Str(request, name).empty()) continue;
    Refuse(reply, kStatusMissing, std::string("Missing ") + name);
    PEXON_WARN("tcp", "{}: refused, missing {}", action, name);
    return true;
  }
  return false;
}

using Action = void (*)(const std::string& action, const json& request, json& reply);

void ListPresentations(const std::string&, const json&, json& reply) {
  json list = json::array();
  // Each presentation is mapped together with its slides, so the list carries full slide data
  // rather than only presentation fields.
  for (const PresentationData& presentation : PresentationRepository().GetAll()) {
    list.push_back(ManifestRequestHandler::PresentationToResponse(presentation));
  }
  reply["presentations"] = std::move(list);
  Succeed(reply);
}

void GetPresentation(const std::string&, const json& request, json& reply) {
  const std::optional<PresentationData> presentation = PresentationRepository().GetById(Str(request, "pid"));
  // A plain failure without `status`: an unknown pid is an ordinary failure here, whereas
  // PROMOTE_SESSION answers the same case with 404.
  if (!presentation) return Fail(reply, "Presentation not found");
  reply["presentation"] = ManifestRequestHandler::PresentationToResponse(*presentation);
  Succeed(reply);
}

void GetSlide(const std::string&, const json& request, json& reply) {
  const std::optional<SceneData> scene = PresentationRepository().GetScene(Str(request, "pid"), Str(request, "sid"));
  if (!scene) return Fail(reply, "Scene not found");
  reply["slide"] = ManifestMapper::ToSlideJson(*scene);
  Succeed(reply);
}

void GetTemplates(const std::string&, const json&, json& reply) {
  const TemplateConfigManager& config = TemplateConfigManager::getInstance();
  const CanvasConfig canvas = config.getCanvasConfig();
  // The canvas size goes with every template list; each template is converted through
  // TemplateToJson under its configuration key.
  reply["canvas"] = {{"width", canvas.width}, {"height", canvas.height}};
  json templates = json::array();
  for (const auto& [key, templ] : config.getAllTemplates()) templates.push_back(TemplateToJson(key, templ));
  reply["templates"] = std::move(templates);
  Succeed(reply);
}

void CreatePresentation(const std::string&, const json& request, json& reply) {
  // A missing `title` reads as empty and is passed on as empty.
  const std::optional<PresentationData> created = PresentationRepository().Create(Str(request, "title"));
  if (!created) return Fail(reply, "Failed to create presentation");
  reply["presentation"] = ManifestRequestHandler::PresentationToResponse(*created);
  Succeed(reply);
}

void DeletePresentation(const std::string&, const json& request, json& reply) {
  Outcome(reply, PresentationRepository().Delete(Str(request, "pid")), "Failed to delete presentation");
}

void UpdatePresentationTitle(const std::string&, const json& request, json& reply) {
  Outcome(reply, PresentationRepository().UpdateTitle(Str(request, "pid"), Str(request, "title")),
          "Failed to update title");
}

void UpdateLastOpened(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  // A missing or zero `timestamp` means now; the value actually written is echoed in
  // `lastOpenedAt` so the client learns it. A non-numeric timestamp throws and ends as an
  // "Exception:" reply.
  double timestamp = request.value("timestamp", 0.0);
  if (timestamp == 0) timestamp = PresentationRepository::GetCurrentTimestamp();
  reply["lastOpenedAt"] = timestamp;
  // `success` comes straight from the write, and on failure no `error` member is added.
  reply["success"] = PresentationRepository().UpdateLastOpenedAt(pid, timestamp);
}

void AddSlide(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  // Only a missing `template` member defaults to template1; an empty string is passed on as empty.
  const std::string templ = request.value("template", std::string("template1"));
  PresentationRepository repository;
  // The workflow check runs before AddScene, so a stored Quick Recording presentation is refused
  // with 409 without any scene being added.
  if (RefusedByWorkflow(repository, pid, reply)) return;
  const std::optional<SceneData> scene = repository.AddScene(pid, templ);
  if (!scene) return Fail(reply, "Failed to add scene");
  reply["slide"] = {{"id", scene->id}, {"template", scene->templateName}};
  Succeed(reply);
}

void DeleteSlide(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  PresentationRepository repository;
  if (RefusedByWorkflow(repository, pid, reply)) return;
  const bool ok = repository.DeleteScene(pid, sid);
  PEXON_INFO("tcp", "DELETE_SLIDE: pid={} sid={} success={}", Shown(pid), Shown(sid), ok);
  Outcome(reply, ok, "Failed to delete scene");
}

void ClonePresentation(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  PresentationRepository repository;
  // Cloning counts as a slide change too, so a Quick Recording presentation cannot be cloned.
  if (RefusedByWorkflow(repository, pid, reply)) return;
  const std::optional<PresentationData> copy = repository.Clone(pid, Str(request, "title"));
  if (!copy) return Fail(reply, "Failed to clone presentation");
  reply["presentation"] = ManifestRequestHandler::PresentationToResponse(*copy);
  Succeed(reply);
}

void PromoteSession(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string title = Str(request, "title");
  PresentationRepository repository;
  // Promotion needs the presentation to be both Quick Recording and session-scoped; either one
  // alone is refused with 409, and an unknown pid with 404.
  const std::optional<PresentationData> stored = repository.GetById(pid);
  if (!stored) {
    Refuse(reply, kStatusNotFound, "Presentation not found");
  } else if (stored->workflowPolicy != PresentationRepository::kWorkflowQuickRecording ||
             stored->scope != PresentationRepository::kScopeSession) {
    Refuse(reply, kStatusForbidden, "Only a Quick Recording session can be promoted");
  } else if (const std::optional<PresentationData> promoted = repository.PromoteSession(pid, title)) {
    reply["presentation"] = ManifestRequestHandler::PresentationToResponse(*promoted);
    Succeed(reply);
  } else {
    Fail(reply, "Failed to promote the session");
  }
  // Every branch above sets `success`, so reading it back as a bool for the log finds it present.
  PEXON_INFO("tcp", "PROMOTE_SESSION: pid={} success={}", Shown(pid), reply["success"].get<bool>());
}

// The workflow rules of a save: a Quick Recording session is one slide of a session, comes only
// from a stored presentation without slides, and stays one until promoted.
bool SaveAllowedByWorkflow(PresentationRepository& repository, const json& incoming, std::size_t slideCount) {
  // Worked cases: with no `workflowPolicy` the save is standard and passes unless the stored one
  // is Quick Recording. A new id asking for Quick Recording with scope session, a sessionId and
  // one slide still fails, since with nothing stored the last rule needs an existing presentation
  // without slides; the same request against a stored, slide-less standard presentation passes.
  const std::string id = incoming.value("id", std::string());
  const std::optional<PresentationData> stored = repository.GetById(id);
  const std::string storedPolicy = stored ? stored->workflowPolicy : PresentationRepository::kWorkflowStandard;
  const std::string requested = incoming.value("workflowPolicy", std::string(PresentationRepository::kWorkflowStandard));
  const std::string standard = PresentationRepository::kWorkflowStandard;
  const std::string quick = PresentationRepository::kWorkflowQuickRecording;
  // Any policy other than the two known ones is refused, even for a presentation not yet stored.
  if (requested != standard && requested != quick) return false;
  // Scope defaults to library when absent, so a Quick Recording save must name scope session
  // explicitly, with a non-empty sessionId and exactly one slide.
  if (requested == quick && !(incoming.value("scope", std::string(PresentationRepository::kScopeLibrary)) ==
                                  PresentationRepository::kScopeSession &&
                              !incoming.value("sessionId", std::string()).empty() && slideCount == 1)) {
    return false;
  }
  // Once stored as Quick Recording, a save here cannot switch the presentation back to standard.
  if (storedPolicy == quick && requested != quick) return false;
  if (storedPolicy == standard && requested == quick && !(stored && stored->slides.empty())) return false;
  return true;
}

void SavePresentation(const std::string&, const json& request, json& reply) {
  // `presentation` may be any JSON value; a non-object makes the `value` calls below throw, which
  // HandleRequest turns into an "Exception:" reply.
  auto member = request.find("presentation");
  if (member == request.end()) return Refuse(reply, kStatusMissing, "Missing presentation");
  const json& incoming = *member;
  const std::string pid = incoming.value("id", std::string());
  const auto slides = incoming.find("slides");
  // Slides that are missing or not an array count as 0, which the Quick Recording rule, needing
  // exactly one, refuses.
  const std::size_t slideCount = slides != incoming.end() && slides->is_array() ? slides->size() : 0;

  PresentationRepository repository;
  bool ok = false;
  if (!SaveAllowedByWorkflow(repository, incoming, slideCount)) {
    Refuse(reply, kStatusForbidden, kPolicyRefusal);
  } else if (repository.SaveMerge(pid, incoming)) {
    ok = true;
    // The saved presentation is read back and returned; if that read finds nothing, the save still
    // reports success, only without `presentation`.
    if (const std::optional<PresentationData> stored = repository.GetById(pid)) {
      reply["presentation"] = ManifestRequestHandler::PresentationToResponse(*stored);
    }
    Succeed(reply);
  } else {
    Fail(reply, "Failed to save presentation");
  }
  PEXON_INFO("tcp", "SAVE_PRESENTATION: pid={} slides={} success={}", Shown(pid), slideCount, ok);
}

void UpdateTemplate(const std::string&, const json& request, json& reply) {
  const std::string name = Str(request, "template");
  // The template is looked up first, so an unknown name fails before the slide is touched, and the
  // error repeats the requested name.
  const std::optional<TemplateConfig> templ = TemplateConfigManager::getInstance().getTemplateConfig(name);
  if (!templ) return Fail(reply, "Template not found: " + name);
  if (!PresentationRepository().UpdateSlideTemplate(Str(request, "pid"), Str(request, "sid"), name)) {
    return Fail(reply, "Failed to update template");
  }
  reply["template"] = name;
  reply["name"] = templ->name;
  // The reply's layers come from the same conversion the template list uses, so they match what
  // GET_TEMPLATES sends for this template.
  reply["layers"] = TemplateToJson(name, *templ)["layers"];
  Succeed(reply);
}

void SetLayer(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  const std::string layerId = Str(request, "layer_id");
  auto member = request.find("layer");
  if (member == request.end()) return Refuse(reply, kStatusMissing, "Missing layer");
  // The parsed fields and the raw `layer` object are both passed on; `&*member` points into the
  // request, which outlives the call.
  const SceneLayer layer = ManifestRequestHandler::ParseLayerFromRequest(*member);
  const std::optional<PresentationRepository::LayerWrite> written =
      PresentationRepository().SetLayer(pid, sid, layerId, layer, &*member);
  PEXON_INFO("tcp", "SET_LAYER: pid={} sid={} layer_id={} success={}", Shown(pid), Shown(sid), Shown(layerId),
             written.has_value());
  if (!written) return Fail(reply, "Failed to set layer");
  reply["layer"] = written->layer;
  reply["replaced"] = written->replaced;
  Succeed(reply);
}

void ClearLayer(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  const std::string layerId = Str(request, "layer_id");
  const std::optional<json> removed = PresentationRepository().ClearLayer(pid, sid, layerId);
  PEXON_INFO("tcp", "CLEAR_LAYER: pid={} sid={} layer_id={} success={}", Shown(pid), Shown(sid), Shown(layerId),
             removed.has_value());
  if (!removed) return Fail(reply, "Failed to clear layer");
  // The removed layer's JSON is echoed back to the client.
  reply["removed"] = *removed;
  Succeed(reply);
}

// USE_PARKED_LAYER and REMOVE_PARKED_LAYER: a missing slide, template or parked entry is a 404.
template <typename Work>
void ParkedAction(const std::string& action, const json& request, json& reply,
                  std::initializer_list<const char*> required, Work&& work) {
  // Required members are checked first; a refusal there returns with 400 before any repository
  // call or the log line below.
  if (RefusedForMissing(action, request, required, reply)) return;
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  const std::string parkedId = Str(request, "parked_id");
  // Only SceneSlotNotFound becomes a 404 carrying its own message; other exceptions leave this
  // function, skip the log line below and reach HandleRequest.
  try {
    // `work` returning false means the write failed, which is a plain failure without status.
    if (work(pid, sid, parkedId)) {
      Succeed(reply);
    } else {
      Fail(reply, "Failed to write the presentation");
    }
  } catch (const PresentationRepository::SceneSlotNotFound& e) {
    Refuse(reply, kStatusNotFound, e.what());
  }
  PEXON_INFO("tcp", "{}: pid={} sid={} parked_id={} success={}", action, Shown(pid), Shown(sid), Shown(parkedId),
             reply["success"].get<bool>());
}

void UseParkedLayer(const std::string& action, const json& request, json& reply) {
  // `layer_id` is required here on top of the three ids ParkedAction reads, and the lambda reads
  // it from the captured request.
  ParkedAction(action, request, reply, {"pid", "sid", "parked_id", "layer_id"},
               [&](const std::string& pid, const std::string& sid, const std::string& parkedId) {
                 const auto slots = PresentationRepository().UseParkedLayer(pid, sid, parkedId, Str(request, "layer_id"));
                 if (slots) SlotsReply(reply, *slots);
                 return slots.has_value();
               });
}

void RemoveParkedLayer(const std::string& action, const json& request, json& reply) {
  ParkedAction(action, request, reply, {"pid", "sid", "parked_id"},
               [&](const std::string& pid, const std::string& sid, const std::string& parkedId) {
                 const std::optional<json> removed = PresentationRepository().RemoveParkedLayer(pid, sid, parkedId);
                 // The removed parked entry is echoed back, as CLEAR_LAYER does for an active
                 // layer.
                 if (removed) reply["removed"] = *removed;
                 return removed.has_value();
               });
}

void UpdateLayerPage(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  const std::string layerId = Str(request, "layer_id");
  // Missing page or clip numbers read as 0, and values past int range are clamped, so 5000000000
  // becomes 2147483647.
  const int page = Int(request, "current_page");
  const int clip = Int(request, "current_clip");
  const std::optional<PresentationRepository::LayerPageUpdate> update =
      PresentationRepository().UpdateLayerPage(pid, sid, layerId, page, clip);
  PEXON_INFO("tcp", "UPDATE_LAYER_PAGE: pid={} sid={} layer_id={} page={} clip={} success={} changed_scenes={}",
             Shown(pid), Shown(sid), Shown(layerId), page, clip, update.has_value(),
             update ? update->changedSceneIds.size() : 0);
  if (!update) return Fail(reply, "Failed to update layer page");
  reply["resource_hash"] = update->resourceHash;
  reply["changed_scene_ids"] = update->changedSceneIds;
  Succeed(reply);
}

void UpdateSlideMeta(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  // `meta` starts as null and becomes an object only when a member is present, so a request with
  // neither passes null on. `presenter_script` is stored under the key `presenterScript`, and
  // values of any type are copied as given.
  json meta = nullptr;
  const auto notes = request.find("notes");
  const auto script = request.find("presenter_script");
  if (notes != request.end()) meta["notes"] = *notes;
  if (script != request.end()) meta["presenterScript"] = *script;
  const bool ok = PresentationRepository().UpdateSlideMeta(pid, sid, meta);
  PEXON_INFO("tcp", "UPDATE_SLIDE_META: pid={} sid={} notes={} presenter_script={} success={}", Shown(pid), Shown(sid),
             notes != request.end(), script != request.end(), ok);
  Outcome(reply, ok, "Failed to update slide meta");
}

void UpdateLayerPresets(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  const std::string layerId = Str(request, "layer_id");
  // Three states for flip: -1 when `flip_h` is absent, 1 for true, 0 for false; a non-boolean
  // `flip_h` throws.
  int flip = -1;
  if (auto value = request.find("flip_h"); value != request.end()) flip = value->get<bool>() ? 1 : 0;
  // Missing preset members are passed as empty strings.
  const bool ok = PresentationRepository().UpdateLayerPresets(
      pid, sid, layerId, Str(request, "size_preset"), Str(request, "position_preset"),
      Str(request, "orientation_preset"), Str(request, "aspect_preset"), Str(request, "shape_preset"), flip);
  PEXON_INFO("tcp", "UPDATE_LAYER_PRESETS: pid={} sid={} layer_id={} success={}", Shown(pid), Shown(sid),
             Shown(layerId), ok);
  Outcome(reply, ok, "Failed to update layer presets");
}

void UpdateLayoutPreset(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  const std::string preset = Str(request, "layout_preset");
  const bool ok = PresentationRepository().UpdateLayoutPreset(pid, sid, preset);
  PEXON_INFO("tcp", "UPDATE_LAYOUT_PRESET: pid={} sid={} preset=\"{}\" success={}", Shown(pid), Shown(sid),
             Shown(preset), ok);
  Outcome(reply, ok, "Failed to update layout preset");
}

void UpdateWebcamPresets(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  const bool ok = PresentationRepository().UpdateWebcamPresets(pid, sid, Str(request, "size_preset"),
                                                               Str(request, "position_preset"),
                                                               Str(request, "aspect_preset"), Str(request, "shape_preset"));
  PEXON_INFO("tcp", "UPDATE_WEBCAM_PRESETS: pid={} sid={} success={}", Shown(pid), Shown(sid), ok);
  Outcome(reply, ok, "Failed to update webcam presets");
}

void SetScenePlacement(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  // `slots` defaults to an empty array and `webcam` to null; members that are present are passed
  // on as they are, whatever their type.
  const json slots = request.value("slots", json::array());
  const json webcam = request.value("webcam", json());
  const bool ok = PresentationRepository().SetScenePlacement(pid, sid, slots, webcam);
  PEXON_INFO("tcp", "SET_SCENE_PLACEMENT: pid={} sid={} success={}", Shown(pid), Shown(sid), ok);
  Outcome(reply, ok, "Failed to set the scene's placement");
}

void GetPreview(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  const std::string sid = Str(request, "sid");
  // Unlike the other preview actions, empty ids are rejected here before storage is asked.
  if (pid.empty() || sid.empty()) return Fail(reply, "Missing pid or sid");
  std::vector<std::uint8_t> bytes;
  if (!ManifestStorage().GetPreview(pid, sid, bytes)) return Fail(reply, "Preview not found");
  // The image bytes travel Base64-encoded inside the JSON reply as `image_data`.
  reply["image_data"] = pexon::Base64Encode(bytes);
  Succeed(reply);
}

void GetPreviewMeta(const std::string&, const json& request, json& reply) {
  const std::optional<PreviewMeta> meta = ManifestStorage().GetPreviewMeta(Str(request, "pid"), Str(request, "sid"));
  if (!meta) return Fail(reply, "Invalid pid or sid");
  reply["exists"] = meta->exists;
  reply["timestamp"] = meta->timestamp;
  Succeed(reply);
}

void GetAllPreviews(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  ManifestStorage storage;
  json previews = json::object();
  // Only slides whose preview exists get an entry, keyed by slide id with its timestamp. A slide
  // whose metadata cannot be read is logged and skipped, and the reply still succeeds.
  for (const std::string& sid : storage.GetAllSlideIds(pid)) {
    const std::optional<PreviewMeta> meta = storage.GetPreviewMeta(pid, sid);
    if (!meta) {
      PEXON_WARN("tcp", "GET_ALL_PREVIEWS: failed to read metadata pid={} sid={}", Shown(pid), Shown(sid));
      continue;
    }
    if (meta->exists) previews[sid] = {{"timestamp", meta->timestamp}};
  }
  reply["previews"] = std::move(previews);
  Succeed(reply);
}

void ListTags(const std::string&, const json&, json& reply) {
  json tags = json::array();
  for (const TagData& tag : TagStorage().GetAllTags()) tags.push_back(TagStorage::TagToJson(tag));
  reply["tags"] = std::move(tags);
  Succeed(reply);
}

void CreateTag(const std::string&, const json& request, json& reply) {
  const std::string name = Str(request, "name");
  const std::string color = Str(request, "color");
  // Only the name is required; the color is passed even when empty, and the log shows the color of
  // the created tag rather than the requested one.
  if (name.empty()) return Fail(reply, "Tag name is required");
  const std::optional<TagData> tag = TagStorage().CreateTag(name, color);
  if (!tag) return Fail(reply, "Failed to create tag");
  PEXON_INFO("tcp", "CREATE_TAG: name=\"{}\" color={} id={}", Shown(name), Shown(tag->color), tag->id);
  reply["tag"] = TagStorage::TagToJson(*tag);
  Succeed(reply);
}

void UpdateTag(const std::string&, const json& request, json& reply) {
  const std::string id = Str(request, "id");
  const std::string name = Str(request, "name");
  const std::string color = Str(request, "color");
  // Only the id is required; name and color are passed on even when empty.
  if (id.empty()) return Fail(reply, "Tag ID is required");
  if (!TagStorage().UpdateTag(id, name, color)) return Fail(reply, "Failed to update tag");
  PEXON_INFO("tcp", "UPDATE_TAG: id={} name=\"{}\" color={}", Shown(id), Shown(name), Shown(color));
  Succeed(reply);
}

void DeleteTag(const std::string&, const json& request, json& reply) {
  const std::string id = Str(request, "id");
  if (id.empty()) return Fail(reply, "Tag ID is required");
  TagStorage tags;
  // The usage count is taken before the tag is removed from presentations, so `usageCount` tells
  // how many used it, and it is in the reply even when deletion fails.
  const int usage = tags.GetTagUsageCount(id);
  reply["usageCount"] = usage;
  // A presentation that still carries the tag keeps it listed: the tag is deleted only once no
  // presentation refers to it any more.
  if (!tags.RemoveTagFromAllPresentations(id) || !tags.DeleteTag(id)) return Fail(reply, "Failed to delete tag");
  // Removal from presentations runs first, and when it fails the tag itself is not deleted,
  // because `||` stops before DeleteTag.
  PEXON_INFO("tcp", "DELETE_TAG: id={} (was used by {} presentations)", Shown(id), usage);
  Succeed(reply);
}

void GetTagUsage(const std::string&, const json& request, json& reply) {
  const std::string id = Str(request, "id");
  if (id.empty()) return Fail(reply, "Tag ID is required");
  reply["usageCount"] = TagStorage().GetTagUsageCount(id);
  Succeed(reply);
}

void UpdatePresentationTags(const std::string&, const json& request, json& reply) {
  const std::string pid = Str(request, "pid");
  if (pid.empty()) return Fail(reply, "Presentation ID is required");
  auto requested = request.find("tagIds");
  if (requested == request.end() || !requested->is_array()) return Fail(reply, "tagIds array is required");

  ManifestStorage storage;
  // The lock lives until the function returns, so the read, change and write of the manifest all
  // happen while it is held.
  auto lock = storage.AcquireLock(pid);
  json manifest;
  if (!storage.ReadJson(pid, manifest)) return Fail(reply, "Presentation not found");
  json tagIds = json::array();
  // Non-string ids are dropped without error and duplicates are kept: ["a", 3, "a"] stores ["a",
  // "a"].
  for (const json& id : *requested) {
    if (id.is_string()) tagIds.push_back(id);
  }
  manifest["tagIds"] = tagIds;
  // The tag change also refreshes `updatedAt` in the same write.
  manifest["updatedAt"] = PresentationRepository::GetCurrentTimestamp();
  if (!storage.WriteJson(pid, manifest)) return Fail(reply, "Failed to save presentation");
  PEXON_INFO("tcp", "UPDATE_PRESENTATION_TAGS: pid={} assigned {} tags", Shown(pid), tagIds.size());
  reply["tagIds"] = std::move(tagIds);
  Succeed(reply);
}

const std::unordered_map<std::string_view, Action>& Actions() {
  // Built once on first use; the keys are string literals, so their string_views stay valid for
  // the program's life. Adding an action means adding an entry here with a function of the Action
  // signature.
  static const std::unordered_map<std::string_view, Action> actions = {
      {"LIST_PRESENTATIONS", &ListPresentations},
      {"GET_PRESENTATION", &GetPresentation},
      {"GET_SLIDE", &GetSlide},
      {"GET_TEMPLATES", &GetTemplates},
      {"CREATE_PRESENTATION", &CreatePresentation},
      {"DELETE_PRESENTATION", &DeletePresentation},
      {"UPDATE_PRESENTATION_TITLE", &UpdatePresentationTitle},
      {"UPDATE_LAST_OPENED", &UpdateLastOpened},
      {"ADD_SLIDE", &AddSlide},
      {"DELETE_SLIDE", &DeleteSlide},
      {"CLONE_PRESENTATION", &ClonePresentation},
      {"PROMOTE_SESSION", &PromoteSession},
      {"SAVE_PRESENTATION", &SavePresentation},
      {"UPDATE_TEMPLATE", &UpdateTemplate},
      {"SET_LAYER", &SetLayer},
      {"CLEAR_LAYER", &ClearLayer},
      {"USE_PARKED_LAYER", &UseParkedLayer},
      {"REMOVE_PARKED_LAYER", &RemoveParkedLayer},
      {"UPDATE_LAYER_PAGE", &UpdateLayerPage},
      {"UPDATE_SLIDE_META", &UpdateSlideMeta},
      {"UPDATE_LAYER_PRESETS", &UpdateLayerPresets},
      {"UPDATE_LAYOUT_PRESET", &UpdateLayoutPreset},
      {"UPDATE_WEBCAM_PRESETS", &UpdateWebcamPresets},
      {"SET_SCENE_PLACEMENT", &SetScenePlacement},
      {"GET_PREVIEW", &GetPreview},
      {"GET_PREVIEW_META", &GetPreviewMeta},
      {"GET_ALL_PREVIEWS", &GetAllPreviews},
      {"LIST_TAGS", &ListTags},
      {"CREATE_TAG", &CreateTag},
      {"UPDATE_TAG", &UpdateTag},
      {"DELETE_TAG", &DeleteTag},
      {"GET_TAG_USAGE", &GetTagUsage},
      {"UPDATE_PRESENTATION_TAGS", &UpdatePresentationTags},
  };
  return actions;
}

}  // namespace

// A request that is not an object, or whose `action` is not a string, throws in Str and ends as an
// "Exception:" failure; an unknown action keeps its name in the error text.
std::string ManifestRequestHandler::HandleRequest(const json& request) {
  json reply = json::object();
  try {
    const std::string action = Str(request, "action");
    const auto found = Actions().find(action);
    if (found == Actions().end()) {
      Fail(reply, "Unknown action: " + action);
    } else {
      found->second(action, request, reply);
    }
  } catch (const std::exception& e) {
    Fail(reply, std::string("Exception: ") + e.what());
  }
  // Compact output; invalid UTF-8 in any string is replaced instead of making dump throw.
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

json ManifestRequestHandler::PresentationToResponse(const PresentationData& presentation) {
  // Presentation-level fields come from ManifestMapper, and slides are appended in their stored
  // order, in the same shape GET_SLIDE returns.
  json response = ManifestMapper::PresentationFields(presentation);
  json slides = json::array();
  for (const SceneData& slide : presentation.slides) slides.push_back(ManifestMapper::ToSlideJson(slide));
  response["slides"] = std::move(slides);
  return response;
}

SceneLayer ManifestRequestHandler::ParseLayerFromRequest(const json& layer) {
  SceneLayer parsed;
  parsed.fileType = Str(layer, "file_type");
  parsed.fileName = Str(layer, "file_name");
  parsed.resourceHash = Str(layer, "resource_hash");
  parsed.resourceExt = Str(layer, "resource_ext");
  // `meta` is read only when it is an object; otherwise the page and video fields keep
  // SceneLayer's defaults.
  if (auto meta = layer.find("meta"); meta != layer.end() && meta->is_object()) {
    parsed.isMultipage = meta->value("is_multipage", false);
    // The current page defaults to 1 for a multipage layer and 0 otherwise, and both page numbers
    // are clamped to int.
    parsed.currentPage = pexon::util::ClampedMember<int>(*meta, "current_page", parsed.isMultipage ? 1 : 0);
    parsed.pageCount = pexon::util::ClampedMember<int>(*meta, "page_count", 0);
    ManifestMapper::ReadVideoSteps(*meta, parsed);
  }
  // Capture details are read only for the matching file type: monitor fields for "screen", window
  // fields for "window"; any other type leaves them at their defaults.
  if (parsed.fileType == "screen") {
    parsed.monitorDeviceId = Str(layer, "monitor_device_id");
    parsed.monitorGdiName = Str(layer, "monitor_gdi_name");
    parsed.monitorFriendlyName = Str(layer, "monitor_friendly_name");
  } else if (parsed.fileType == "window") {
    parsed.windowHandleId = Str(layer, "window_handle_id");
    parsed.windowTitle = Str(layer, "window_title");
    parsed.windowProcessName = Str(layer, "window_process_name");
  }
  return parsed;
}
