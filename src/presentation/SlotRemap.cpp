/*
 * Rearranges a slide's layer list when its layout template changes, and moves layers between the
 * live list and a parked list. Remap gathers the filled layers of the current slots plus every
 * parked entry as candidates. It gives each candidate at most one content slot of the target
 * template: parked layers first reclaim their own slot, then the rest are placed by role. It then
 * rebuilds the list in the target's slot order with empty placeholders and parks whatever is left.
 * UseParked and RemoveParked each take one parked entry out by its parked_id. All functions return
 * new SceneSlots and leave their inputs unmodified.
 */
#include "presentation/SlotRemap.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "config/TemplateConfig.h"

using json = nlohmann::json;

namespace slot_remap {
namespace {

// Rejects anything but an array of objects; every later key lookup through value() relies on
// entries being objects.
void ValidateList(const json& list, const std::string& name) {
  if (!list.is_array()) throw std::invalid_argument(name + " must be a list");
  for (const auto& entry : list) {
    if (!entry.is_object()) throw std::invalid_argument(name + " entries must be objects");
  }
}

// A missing key yields an empty string; a present key holding another type makes nlohmann's
// value() throw type_error.
std::string StringKey(const json& layer, const char* key) { return layer.value(key, std::string()); }

bool IsGenerated(const json& layer) { return StringKey(layer, "source") == "generated"; }

// A layer counts as content when it references a resource, or when it is a screen or window
// capture that needs no resource hash. Remap drops unfilled layers, and their slots come back as
// EmptySlot.
bool IsSlotFilled(const json& layer) {
  if (!StringKey(layer, "resource_hash").empty()) return true;
  const std::string fileType = StringKey(layer, "file_type");
  return fileType == "screen" || fileType == "window";
}

// rank orders candidates before placement, lower first; roles lists the target slot roles to try,
// in order.
struct Placement {
  int rank;
  std::vector<SlotRole> roles;
};

// A Second layer sorts after Main ones yet still prefers a free Main slot. Background layers may
// only land in Backdrop slots. Any other role, None included, sorts last and tries Main, then
// Second.
Placement PlacementOf(SlotRole role) {
  switch (role) {
    case SlotRole::Main: return {0, {SlotRole::Main, SlotRole::Second}};
    case SlotRole::Second: return {1, {SlotRole::Main, SlotRole::Second}};
    case SlotRole::Backdrop: return {2, {SlotRole::Backdrop}};
    case SlotRole::Background: return {3, {SlotRole::Backdrop}};
    default: return {4, {SlotRole::Main, SlotRole::Second}};
  }
}

bool StartsWithGeneratedPrefix(const std::string& hash) {
  if (hash.size() <= 2) return false;
  return hash.rfind("tb_", 0) == 0 || hash.rfind("lt_", 0) == 0 || hash.rfind("lg_", 0) == 0;
}

// Fits a layer into a slot: a layer moving to another slot takes that slot's geometry and presets.
json Placed(json layer, const std::string& slotId) {
  // A layer staying in its own slot keeps its geometry and presets and gets no
  // generated_content_key.
  if (StringKey(layer, "layer_id") == slotId) return layer;
  auto key = layer.find("generated_content_key");
  // Before the id is overwritten, a layer whose hash has a generated prefix stores its old
  // layer_id as generated_content_key. This happens only when no non-null key exists; an existing
  // key is never replaced.
  if ((key == layer.end() || key->is_null()) && StartsWithGeneratedPrefix(StringKey(layer, "resource_hash"))) {
    layer["generated_content_key"] = StringKey(layer, "layer_id");
  }
  static const char* const kSlotKeys[] = {
      "x",           "y",           "width",           "height",          "zIndex",          "label",
      "type",        "chromaOnly",  "size_preset",     "position_preset", "orientation_preset",
      "aspect_preset", "shape_preset", "clip_shape",   "flip_h",          "fit",             "picture"};
  // Dropping these keys lets the target slot's own values apply; resource keys such as
  // resource_hash and file_name travel with the layer.
  for (const char* k : kSlotKeys) layer.erase(k);
  layer["layer_id"] = slotId;
  return layer;
}

// parked_from records the template the layer belonged to, so Remap can return it to its own slot
// when the slide goes back there.
json Parked(json layer, const std::string& templateName, const std::string& parkedId) {
  layer["parked_id"] = parkedId;
  layer["parked_from"] = templateName;
  return layer;
}

json Unparked(json entry) {
  entry.erase("parked_id");
  entry.erase("parked_from");
  return entry;
}

// The first content layer of the template with the given id.
const LayerConfig* ContentSlot(const TemplateConfig& templ, const std::string& id) {
  for (const auto& layer : templ.layers) {
    if (layer.type == LayerType::Content && layer.id == id) return &layer;
  }
  return nullptr;
}

// Yields None when the template is unknown or has no content slot with that id; None sorts last in
// placement.
SlotRole RoleIn(const TemplateConfig* templ, const std::string& id) {
  if (!templ) return SlotRole::None;
  const LayerConfig* slot = ContentSlot(*templ, id);
  return slot ? slot->role : SlotRole::None;
}

// parkedId is empty for layers taken from the live list, which is how the passes tell them from
// parked entries; slot stays empty until a pass assigns one.
struct Candidate {
  json layer;
  std::string templateName;
  SlotRole role = SlotRole::None;
  std::string parkedId;
  std::optional<std::string> slot;
};

}  // namespace

SceneSlots::SceneSlots(json layersIn, json parkedIn) : layers(std::move(layersIn)), parkedLayers(std::move(parkedIn)) {
  ValidateList(layers, "layers");
  ValidateList(parkedLayers, "parked_layers");
}

void StoreParked(json& slide, const json& parkedLayers) {
  ValidateList(parkedLayers, "parked_layers");
  if (parkedLayers.empty()) {
    slide.erase("parked_layers");
  } else {
    slide["parked_layers"] = parkedLayers;
  }
}

json EmptySlot(const std::string& slotId) {
  return {{"layer_id", slotId}, {"file_type", ""}, {"file_name", ""}, {"resource_hash", ""}, {"resource_ext", ""}};
}

SceneSlots Remap(const SceneSlots& slots, const std::string& currentTemplate, const std::string& newTemplate,
                 const TemplateLookup& lookup, const IdGenerator& newId) {
  // The target is checked first, so when both templates are unknown the message names the new one.
  const TemplateConfig* target = lookup(newTemplate);
  if (!target) throw std::invalid_argument("Unknown template: " + newTemplate);
  const TemplateConfig* current = lookup(currentTemplate);
  if (!current) throw std::invalid_argument("Unknown template: " + currentTemplate);

  std::vector<json> generated;
  std::vector<Candidate> candidates;
  for (const auto& layer : slots.layers) {
    if (IsGenerated(layer)) {
      generated.push_back(layer);
    } else if (IsSlotFilled(layer)) {
      // Layers that are neither generated nor filled are discarded here.
      candidates.push_back({layer, currentTemplate, RoleIn(current, StringKey(layer, "layer_id")), "", std::nullopt});
    }
  }
  // stable_sort keeps the slide's own order within a rank, so of two Main layers the earlier one
  // picks first.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return PlacementOf(a.role).rank < PlacementOf(b.role).rank;
  });

  // Parked entries join after the sorted live layers and are not sorted, so in pass 2 they choose
  // after every live layer. Their role comes from the template they were parked from; an unknown
  // template gives None.
  for (const auto& entry : slots.parkedLayers) {
    Candidate candidate;
    candidate.templateName = StringKey(entry, "parked_from");
    candidate.parkedId = StringKey(entry, "parked_id");
    candidate.role = RoleIn(lookup(candidate.templateName), StringKey(entry, "layer_id"));
    // Entries lacking a parked_id get one now, so they keep a stable id if they are parked again.
    if (candidate.parkedId.empty()) candidate.parkedId = newId();
    candidate.layer = Unparked(entry);
    candidates.push_back(std::move(candidate));
  }

  std::unordered_set<std::string> held;
  // Pass 1: a parked layer goes back to its own slot when the slide returns to its template.
  for (auto& candidate : candidates) {
    // Only parked entries qualify, so a returning parked layer gets its home slot before any live
    // layer, even when the new template equals the current one.
    if (candidate.parkedId.empty() || candidate.templateName != newTemplate) continue;
    const LayerConfig* home = ContentSlot(*target, StringKey(candidate.layer, "layer_id"));
    // held keeps a slot from going to two candidates; the first parked entry with that layer_id
    // wins, and later ones fall through to pass 2.
    if (home && !held.count(home->id)) {
      candidate.slot = home->id;
      held.insert(home->id);
    }
  }
  // Pass 2: placement by the role of the slot the layer came from.
  for (auto& candidate : candidates) {
    if (candidate.slot) continue;
    // Example: current slots a (Main) and b (Second) are both filled, and the target has one Main
    // slot m. a tries Main and takes m; b finds Main held and no Second slot, so it stays
    // unassigned and is parked below.
    for (SlotRole role : PlacementOf(candidate.role).roles) {
      // Slots of a role are taken in the target template's layer order.
      for (const auto& slot : target->layers) {
        if (slot.type == LayerType::Content && slot.role == role && !held.count(slot.id)) {
          candidate.slot = slot.id;
          held.insert(slot.id);
          break;
        }
      }
      if (candidate.slot) break;
    }
  }

  json layers = json::array();
  for (const auto& slot : target->layers) {
    if (slot.type != LayerType::Content) continue;
    // Because of held, at most one candidate holds a slot, so the first match is the only one.
    auto holder = std::find_if(candidates.begin(), candidates.end(),
                               [&](const Candidate& c) { return c.slot && *c.slot == slot.id; });
    layers.push_back(holder != candidates.end() ? Placed(holder->layer, slot.id) : EmptySlot(slot.id));
  }
  // Generated layers follow the slot layers unchanged, in their original relative order.
  for (auto& layer : generated) layers.push_back(std::move(layer));

  json parked = json::array();
  for (const auto& candidate : candidates) {
    if (candidate.slot) continue;
    // A live layer is parked under the current template; a parked one keeps its original
    // parked_from and id.
    parked.push_back(Parked(candidate.layer, candidate.templateName,
                            candidate.parkedId.empty() ? newId() : candidate.parkedId));
  }
  return SceneSlots(std::move(layers), std::move(parked));
}

SceneSlots UseParked(const SceneSlots& slots, const std::string& templateName, const TemplateConfig& templ,
                     const std::string& parkedId, const std::string& slotId, const IdGenerator& newId) {
  if (!ContentSlot(templ, slotId)) {
    throw std::invalid_argument("Not a content slot of " + templateName + ": " + slotId);
  }
  auto used = std::find_if(slots.parkedLayers.begin(), slots.parkedLayers.end(),
                           [&](const json& entry) { return StringKey(entry, "parked_id") == parkedId; });
  if (used == slots.parkedLayers.end()) throw std::invalid_argument("No parked entry: " + parkedId);
  // Unparked runs first, so the copy placed in the live list carries no parking keys.
  const json placed = Placed(Unparked(*used), slotId);

  json layers = json::array();
  std::optional<json> displaced;
  bool slotFound = false;
  for (const auto& layer : slots.layers) {
    // Generated layers are never replaced, even when their layer_id equals the slot.
    if (IsGenerated(layer) || StringKey(layer, "layer_id") != slotId) {
      layers.push_back(layer);
      continue;
    }
    slotFound = true;
    // Only a filled occupant is kept for parking; an empty placeholder is simply overwritten.
    if (IsSlotFilled(layer)) displaced = layer;
    layers.push_back(placed);
  }
  // When the slide has no layer for this slot, the placed layer is appended at the end.
  if (!slotFound) layers.push_back(placed);

  json parked = json::array();
  // The displaced layer, parked under templateName with a fresh id, takes the used entry's
  // position. It keeps its layer_id, so Remap's pass 1 can return it to this slot.
  for (auto it = slots.parkedLayers.begin(); it != slots.parkedLayers.end(); ++it) {
    if (it != used) {
      parked.push_back(*it);
    } else if (displaced) {
      parked.push_back(Parked(*displaced, templateName, newId()));
    }
  }
  return SceneSlots(std::move(layers), std::move(parked));
}

SceneSlots RemoveParked(const SceneSlots& slots, const std::string& parkedId, json& removed) {
  json parked = json::array();
  bool found = false;
  for (const auto& entry : slots.parkedLayers) {
    // Only the first entry with this id is removed; later duplicates remain.
    if (!found && StringKey(entry, "parked_id") == parkedId) {
      found = true;
      removed = Unparked(entry);
      continue;
    }
    parked.push_back(entry);
  }
  // When nothing matches, `removed` is left as it was and no SceneSlots is built.
  if (!found) throw std::invalid_argument("No parked entry: " + parkedId);
  return SceneSlots(slots.layers, std::move(parked));
}

}  // namespace slot_remap
