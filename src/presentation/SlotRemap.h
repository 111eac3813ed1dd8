#pragma once
// Moving a slide's layers between the slots of layout templates. Layers that find no slot are
// parked in the slide's "parked_layers"; the user can later put one back or delete it.
// Everything here is a pure transformation of JSON values: no files, no locks.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

struct TemplateConfig;

namespace slot_remap {

// The two lists of one slide. Both are arrays of objects; every constructor and every function
// that returns a SceneSlots checks it (std::invalid_argument otherwise).
struct SceneSlots {
  SceneSlots(nlohmann::json layers, nlohmann::json parkedLayers);

  nlohmann::json layers;
  nlohmann::json parkedLayers;
};

using TemplateLookup = std::function<const TemplateConfig*(const std::string&)>;
using IdGenerator = std::function<std::string()>;

// Sets the slide's "parked_layers" to the list, or removes the key when the list is empty.
void StoreParked(nlohmann::json& slide, const nlohmann::json& parkedLayers);

// {"layer_id": slotId, "file_type": "", "file_name": "", "resource_hash": "", "resource_ext": ""}
nlohmann::json EmptySlot(const std::string& slotId);

// Moves the layers from the slots of the current template to the slots of the new one. The
// slide's "template" is left to the caller.
SceneSlots Remap(const SceneSlots& slots, const std::string& currentTemplate, const std::string& newTemplate,
                 const TemplateLookup& lookup, const IdGenerator& newId);

// Puts the parked layer `parkedId` into slot `slotId` of the slide's template; a filled layer it
// displaces is parked in its place.
SceneSlots UseParked(const SceneSlots& slots, const std::string& templateName, const TemplateConfig& templ,
                     const std::string& parkedId, const std::string& slotId, const IdGenerator& newId);

// Drops the parked layer `parkedId`; `removed` receives it without its parking keys.
SceneSlots RemoveParked(const SceneSlots& slots, const std::string& parkedId, nlohmann::json& removed);

}  // namespace slot_remap
