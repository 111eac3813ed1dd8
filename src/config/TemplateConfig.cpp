/*
 * Loads the template configuration JSON into the TemplateConfigManager singleton and turns stored
 * templates back into client JSON. loadFromFile checks the root shape and the canvas. It then
 * builds each template's layers through ParseLayerConfig, their presets through ParsePresets and
 * the template's layout alternatives through ParseLayoutPresets, and finally reads the optional
 * extras array. JSON type errors and unknown type or role strings thrown by any helper are caught
 * in loadFromFile and become a logged false. The numeric helpers clamp any JSON number into int,
 * while reading a key from a non-object throws.
 */
#include "config/TemplateConfig.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "util/BoundedJson.h"

using json = nlohmann::json;

namespace {

// NaN becomes 0. Other values are truncated toward zero and saturated, so 3.9 gives 3, -3.9 gives
// -3, and 1e12 or infinity gives INT_MAX.
int ClampToInt(double value) {
  if (std::isnan(value)) return 0;
  value = std::trunc(value);
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

// A number read as int: any JSON number, fractions truncated toward zero; any other type is
// the JSON library's type error.
int AsInt(const json& value) {
  // is_number_integer is also true for unsigned values, so those are excluded here. Signed values
  // are saturated, so -5000000000 gives INT_MIN.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
  }
  // An unsigned value can only overflow upward, so 5000000000 gives INT_MAX.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                            : static_cast<int>(v);
  }
  if (value.is_number_float()) return ClampToInt(value.get<double>());
  // Strings, booleans, null, objects and arrays throw type error 302, which loadFromFile catches.
  throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
}

// Reading a key from something that is not an object is a type error, as with json::value.
const json* Member(const json& object, const char* key) {
  if (!object.is_object()) {
    throw json::type_error::create(306, std::string("cannot use value() with ") + object.type_name(), &object);
  }
  auto it = object.find(key);
  // A missing key gives nullptr instead of a default, so callers can tell absence from a present
  // value of the wrong type.
  return it == object.end() ? nullptr : &*it;
}

int IntOr(const json& object, const char* key, int fallback) {
  const json* v = Member(object, key);
  return v ? AsInt(*v) : fallback;
}

std::optional<int> OptionalInt(const json& object, const char* key) {
  const json* v = Member(object, key);
  if (!v) return std::nullopt;
  return AsInt(*v);
}

std::string StringOr(const json& object, const char* key, const std::string& fallback) {
  const json* v = Member(object, key);
  // Only absence takes the fallback. A present key holding a number or null throws from
  // get<std::string>.
  return v ? v->get<std::string>() : fallback;
}

// Preset keys of an unexpected type are left out.
const json* MemberOfType(const json& object, const char* key, json::value_t type) {
  const json* v = Member(object, key);
  if (!v) return nullptr;
  if (type == json::value_t::number_integer) return v->is_number() ? v : nullptr;
  return v->type() == type ? v : nullptr;
}

std::vector<std::string> StringElements(const json& array) {
  std::vector<std::string> out;
  for (const auto& element : array) {
    // Non-string elements are dropped, so ["a", 1, "b"] gives {"a", "b"}.
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// Inside presets a number of another type is left out; reading from a non-object is still an error.
int PresetInt(const json& object, const char* key, int fallback) {
  const json* v = Member(object, key);
  // Unlike IntOr, a present string, boolean or null takes the fallback instead of throwing.
  return v && v->is_number() ? AsInt(*v) : fallback;
}

std::optional<int> PresetOptionalInt(const json& object, const char* key) {
  const json* v = Member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return AsInt(*v);
}

std::pair<int, int> WidthHeight(const json& object) {
  // A missing or non-numeric side reads as 0.
  return {PresetInt(object, "width", 0), PresetInt(object, "height", 0)};
}

LayerPresets ParsePresets(const json& presets) {
  LayerPresets out;
  if (const json* size = MemberOfType(presets, "size", json::value_t::object)) {
    if (const json* d = MemberOfType(*size, "default", json::value_t::string)) out.size_default = d->get<std::string>();
    if (const json* options = MemberOfType(*size, "options", json::value_t::object)) {
      // An option without width and height gives 0x0. A non-object option throws through Member,
      // which fails the whole load. Portrait and square sizes are kept only when given as objects.
      for (const auto& [name, option] : options->items()) {
        SizePresetOption entry;
        std::tie(entry.width, entry.height) = WidthHeight(option);
        if (const json* p = MemberOfType(option, "portrait", json::value_t::object)) entry.portrait = WidthHeight(*p);
        if (const json* s = MemberOfType(option, "square", json::value_t::object)) entry.square = WidthHeight(*s);
        out.size_options[name] = std::move(entry);
      }
    }
  }
  if (const json* position = MemberOfType(presets, "position", json::value_t::object)) {
    // has_position is set as soon as the position object exists, even without options, so
    // LayerToJson still writes it.
    out.has_position = true;
    if (const json* d = MemberOfType(*position, "default", json::value_t::string)) {
      out.position.default_option = d->get<std::string>();
    }
    out.position.padding = PresetInt(*position, "padding", pexon::layout::kDefaultAnchorPadding);
    // Options may be a list of names or an object of coordinates. Any other type leaves
    // options_are_list false and both containers empty.
    if (const json* options = Member(*position, "options")) {
      if (options->is_array()) {
        out.position.options_are_list = true;
        out.position.option_list = StringElements(*options);
      } else if (options->is_object()) {
        out.position.options_are_list = false;
        for (const auto& [name, option] : options->items()) {
          std::pair<std::optional<int>, std::optional<int>> xy;
          // A non-object option still records its name, with both coordinates empty.
          if (option.is_object()) xy = {PresetOptionalInt(option, "x"), PresetOptionalInt(option, "y")};
          out.position.option_map[name] = xy;
        }
      }
    }
  }
  if (const json* orientation = MemberOfType(presets, "orientation", json::value_t::object)) {
    // "auto" applies only when an orientation object exists; without one, orientation_default
    // stays empty.
    out.orientation_default = "auto";
    if (const json* d = MemberOfType(*orientation, "default", json::value_t::string)) {
      out.orientation_default = d->get<std::string>();
    }
    if (const json* options = MemberOfType(*orientation, "options", json::value_t::array)) {
      out.orientation_options = StringElements(*options);
    }
  }
  if (const json* aspect = MemberOfType(presets, "aspect", json::value_t::object)) {
    if (const json* d = MemberOfType(*aspect, "default", json::value_t::string)) out.aspect_default = d->get<std::string>();
    if (const json* options = MemberOfType(*aspect, "options", json::value_t::object)) {
      for (const auto& [name, option] : options->items()) out.aspect_options[name] = WidthHeight(option);
    }
  }
  if (const json* shape = MemberOfType(presets, "shape", json::value_t::object)) {
    // "rectangle" applies only when a shape object exists; otherwise shape_default stays empty.
    out.shape_default = "rectangle";
    if (const json* d = MemberOfType(*shape, "default", json::value_t::string)) out.shape_default = d->get<std::string>();
    if (const json* options = MemberOfType(*shape, "options", json::value_t::array)) {
      out.shape_options = StringElements(*options);
    }
  }
  // A flip value that is not a boolean is ignored, leaving false.
  if (const json* flip = MemberOfType(presets, "flip", json::value_t::boolean)) out.flip = flip->get<bool>();
  return out;
}

LayerConfig ParseLayerConfig(const json& j) {
  LayerConfig layer;
  // A missing key falls back to empty text or 0, but a present key of another type throws. A
  // missing type reads as "", which stringToLayerType rejects, so every layer needs a known type.
  layer.id = StringOr(j, "id", "");
  layer.type = TemplateConfigManager::stringToLayerType(StringOr(j, "type", ""));
  layer.label = StringOr(j, "label", "");
  layer.width = IntOr(j, "width", 0);
  layer.height = IntOr(j, "height", 0);
  layer.x = IntOr(j, "x", 0);
  layer.y = IntOr(j, "y", 0);
  layer.z_index = IntOr(j, "z_index", 0);

  // A present role must be a known string. Without one the role stays None, which loadFromFile
  // refuses for content layers.
  if (const json* role = Member(j, "role")) {
    layer.role = TemplateConfigManager::stringToSlotRole(role->get<std::string>());
  }

  // Without a style object the fit stays Contain.
  if (const json* style = Member(j, "style"); style && style->is_object()) {
    const std::string fit = StringOr(*style, "fit", "contain");
    if (fit == "cover") {
      layer.fit = LayerFit::Cover;
    } else {
      if (fit != "contain") {
        PEXON_WARN("general", "Unknown style.fit '{}' for layer '{}', defaulting to contain", fit, layer.id);
      }
      layer.fit = LayerFit::Contain;
    }
  }

  if (const json* variants = Member(j, "variants"); variants && variants->is_array()) {
    // Each variant must be an object, or Member throws and the load fails. A present visible key
    // must be a boolean.
    for (const auto& v : *variants) {
      LayerVariant variant;
      variant.when = StringOr(v, "when", "");
      variant.width = OptionalInt(v, "width");
      variant.height = OptionalInt(v, "height");
      variant.x = OptionalInt(v, "x");
      variant.y = OptionalInt(v, "y");
      variant.z_index = OptionalInt(v, "z_index");
      if (const json* visible = Member(v, "visible")) variant.visible = visible->get<bool>();
      layer.variants.push_back(std::move(variant));
    }
    // This scan runs after all variants are read, so their order does not matter. A no_chroma
    // variant with visible false marks the layer chroma_only, meaning it shows only while the
    // chroma key is on.
    for (const auto& variant : layer.variants) {
      if (variant.when == "no_chroma" && variant.visible.has_value() && !*variant.visible) layer.chroma_only = true;
    }
  }

  if (const json* presets = Member(j, "presets"); presets && presets->is_object()) {
    layer.presets = ParsePresets(*presets);
  }

  // Portrait width and height default to 0; x and y stay empty unless given.
  if (const json* portrait = Member(j, "portrait"); portrait && portrait->is_object()) {
    PortraitGeometry geometry;
    geometry.width = IntOr(*portrait, "width", 0);
    geometry.height = IntOr(*portrait, "height", 0);
    geometry.x = OptionalInt(*portrait, "x");
    geometry.y = OptionalInt(*portrait, "y");
    layer.portrait = geometry;
  }
  return layer;
}

// Each missing or wrongly typed level returns quietly. With no layout object, layout_default stays
// empty. A layout object without a default gives "default".
void ParseLayoutPresets(const json& templ, TemplateConfig& config) {
  const json* presets = Member(templ, "presets");
  if (!presets || !presets->is_object()) return;
  const json* layout = Member(*presets, "layout");
  if (!layout || !layout->is_object()) return;
  config.layout_default = StringOr(*layout, "default", "default");
  const json* options = Member(*layout, "options");
  if (!options || !options->is_object()) return;
  for (const auto& [name, option] : options->items()) {
    LayoutPresetOption entry;
    // A non-object option still records its name, with no layers.
    if (option.is_object()) {
      for (const auto& [layerId, properties] : option.items()) {
        if (!properties.is_object()) continue;
        std::map<std::string, int> values;
        for (const auto& [property, value] : properties.items()) {
          // Only integer numbers are kept, so 1.5 or "10" is dropped. A layer whose properties all
          // drop is left out of the option.
          if (value.is_number_integer()) values[property] = AsInt(value);
        }
        if (!values.empty()) entry.layers[layerId] = std::move(values);
      }
    }
    config.layout_options[name] = std::move(entry);
  }
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

TemplateConfigManager& TemplateConfigManager::getInstance() {
  // Function-local static: it is built on first use, and that initialization is thread-safe in
  // C++11.
  static TemplateConfigManager instance;
  return instance;
}

std::string TemplateConfigManager::normalizeTemplateName(const std::string& name) {
  std::string out = name;
  // Only the first underscore is removed: "a_b_c" becomes "ab_c".
  if (auto pos = out.find('_'); pos != std::string::npos) out.erase(pos, 1);
  return out;
}

LayerType TemplateConfigManager::stringToLayerType(const std::string& text) {
  if (text == "content") return LayerType::Content;
  if (text == "webcam") return LayerType::Webcam;
  // The matching is exact and case-sensitive, so "Webcam" throws. loadFromFile turns that into
  // false.
  throw std::runtime_error("Unknown layer type: " + text);
}

std::string TemplateConfigManager::layerTypeToString(LayerType type) {
  switch (type) {
    case LayerType::Content: return "content";
    case LayerType::Webcam: return "webcam";
  }
  // Reached only for a value outside the enum's named members.
  throw std::runtime_error("Unknown LayerType enum value");
}

SlotRole TemplateConfigManager::stringToSlotRole(const std::string& text) {
  if (text == "main") return SlotRole::Main;
  if (text == "second") return SlotRole::Second;
  if (text == "backdrop") return SlotRole::Backdrop;
  if (text == "background") return SlotRole::Background;
  throw std::runtime_error("Unknown slot role: " + text);
}

std::string TemplateConfigManager::slotRoleToString(SlotRole role) {
  switch (role) {
    // None becomes the empty string, which stringToSlotRole does not accept. LayerToJson writes a
    // role only when it is not None.
    case SlotRole::None: return "";
    case SlotRole::Main: return "main";
    case SlotRole::Second: return "second";
    case SlotRole::Backdrop: return "backdrop";
    case SlotRole::Background: return "background";
  }
  throw std::runtime_error("Unknown SlotRole enum value");
}

std::optional<TemplateConfig> TemplateConfigManager::getTemplateConfig(const std::string& name) const {
  // The optional holds a copy, so it stays valid after a later load; the pointer form avoids the
  // copy.
  if (const TemplateConfig* found = getTemplateConfigPtr(name)) return *found;
  return std::nullopt;
}

const TemplateConfig* TemplateConfigManager::getTemplateConfigPtr(const std::string& name) const {
  // Only the requested name is normalized. The stored key is compared as it was read from the
  // file's templates object.
  auto it = m_templates.find(normalizeTemplateName(name));
  return it == m_templates.end() ? nullptr : &it->second;
}

const LayerConfig* TemplateConfigManager::getExtrasLayerConfigPtr(const std::string& id) const {
  auto it = m_extras.find(id);
  return it == m_extras.end() ? nullptr : &it->second;
}

bool TemplateConfigManager::loadFromFile(const std::filesystem::path& path) {
  PEXON_INFO("general", "  Config: {}", path.filename().string());
  std::ifstream in(path);
  if (!in.is_open()) {
    PEXON_ERROR("general", "Config file not found: {}", path.string());
    return false;
  }
  try {
    // From here on, bad input throws rather than returns. Both catch blocks at the end turn that
    // into false.
    const json root = pexon::util::ParseBoundedJson(in);
    if (!root.is_object() || !root.contains("templates") || !root["templates"].is_object()) {
      PEXON_ERROR("general", "Invalid JSON structure (missing 'templates' object)");
      return false;
    }
    if (!root.contains("canvas") || !root["canvas"].is_object()) {
      PEXON_ERROR("general", "Invalid JSON structure (missing 'canvas' object)");
      return false;
    }
    const json& canvas = root["canvas"];
    m_canvas.width = IntOr(canvas, "width", 0);
    m_canvas.height = IntOr(canvas, "height", 0);
    // A missing canvas side reads as 0 and is refused here. m_canvas has already been overwritten
    // at this point.
    if (m_canvas.height < 1 || m_canvas.width < 1) {
      PEXON_ERROR("general", "Invalid canvas dimensions");
      return false;
    }
    PEXON_INFO("general", "  Canvas (JSON): {}x{}", m_canvas.width, m_canvas.height);

    // Both maps are emptied only after the root and canvas checks pass, so those failures keep the
    // previous templates. A failure after this point leaves the maps partly filled.
    m_templates.clear();
    m_extras.clear();

    std::vector<std::string> keys;
    for (const auto& [key, templ] : root["templates"].items()) {
      // Non-object template entries are skipped without a log line. Non-object extras entries, by
      // contrast, are logged.
      if (!templ.is_object()) continue;
      const json* name = Member(templ, "name");
      if (!name || !name->is_string()) {
        PEXON_ERROR("general", "Template '{}' missing required 'name' field", key);
        return false;
      }
      TemplateConfig config;
      config.name = name->get<std::string>();
      if (const json* preview = Member(templ, "preview_image"); preview && preview->is_string()) {
        config.preview_image = preview->get<std::string>();
      }
      const json* layers = Member(templ, "layers");
      if (!layers || !layers->is_array()) {
        PEXON_ERROR("general", "Template '{}' missing required 'layers' array", key);
        return false;
      }
      for (const auto& element : *layers) {
        config.layers.push_back(ParseLayerConfig(element));
        const LayerConfig& layer = config.layers.back();
        // Only content layers need a role; webcam layers may leave it None.
        if (layer.type == LayerType::Content && layer.role == SlotRole::None) {
          PEXON_ERROR("general", "Template '{}' content layer '{}' has no 'role'", key, layer.id);
          return false;
        }
      }
      ParseLayoutPresets(templ, config);
      // The file's key, not the name field, becomes the map key. A later duplicate key would
      // replace the earlier entry.
      m_templates[key] = std::move(config);
      keys.push_back(key);
    }
    if (m_templates.empty()) {
      PEXON_ERROR("general", "No templates found in config file");
      return false;
    }
    PEXON_INFO("general", "  Templates: {} ({} total)", Join(keys), m_templates.size());

    // Extras are optional, but when present they must be an array.
    if (root.contains("extras")) {
      const json& extras = root["extras"];
      if (!extras.is_array()) {
        PEXON_ERROR("general", "Invalid JSON structure ('extras' must be an array)");
        return false;
      }
      std::vector<std::string> ids;
      for (const auto& element : extras) {
        if (!element.is_object()) {
          PEXON_ERROR("general", "Skipping non-object entry in 'extras' array");
          continue;
        }
        LayerConfig layer = ParseLayerConfig(element);
        // An extras entry without an id fails the load. A duplicate id replaces the earlier entry
        // while ids lists both, so for ids a, b, a the log shows "a, b, a (2 total)".
        if (layer.id.empty()) {
          PEXON_ERROR("general", "Extras entry missing required 'id' field");
          return false;
        }
        ids.push_back(layer.id);
        m_extras[layer.id] = std::move(layer);
      }
      if (!ids.empty()) PEXON_INFO("general", "  Extras: {} ({} total)", Join(ids), m_extras.size());
    }
    return true;
  } catch (const json::exception& e) {
    PEXON_ERROR("general", "JSON parse error: {}", e.what());
    return false;
  } catch (const std::exception& e) {
    PEXON_ERROR("general", "Error loading config: {}", e.what());
    return false;
  }
}

namespace {

json LayerToJson(const LayerConfig& layer) {
  // Writes camelCase keys such as zIndex and chromaOnly. Variants are not written; only a
  // no_chroma z_index appears, as noChromaZIndex, and with several such variants the last one
  // wins.
  json out = {
      {"id", layer.id},
      {"type", TemplateConfigManager::layerTypeToString(layer.type)},
      {"label", layer.label},
      {"width", layer.width},
      {"height", layer.height},
      {"x", layer.x},
      {"y", layer.y},
      {"zIndex", layer.z_index},
      {"fit", layer.fit == LayerFit::Cover ? "cover" : "contain"},
  };
  if (layer.chroma_only) out["chromaOnly"] = true;
  if (layer.role != SlotRole::None) out["role"] = TemplateConfigManager::slotRoleToString(layer.role);
  for (const auto& variant : layer.variants) {
    if (variant.when == "no_chroma" && variant.z_index.has_value()) out["noChromaZIndex"] = *variant.z_index;
  }

  const LayerPresets& p = layer.presets;
  json presets = json::object();
  // A size group is written only when it has options, so a default without options is dropped. The
  // same holds for orientation, aspect and shape.
  if (!p.size_options.empty()) {
    json options = json::object();
    for (const auto& [name, option] : p.size_options) {
      json entry = {{"width", option.width}, {"height", option.height}};
      if (option.portrait) entry["portrait"] = {{"width", option.portrait->first}, {"height", option.portrait->second}};
      if (option.square) entry["square"] = {{"width", option.square->first}, {"height", option.square->second}};
      options[name] = std::move(entry);
    }
    presets["size"] = {{"default", p.size_default}, {"options", std::move(options)}};
  }
  if (p.has_position) {
    // The options value is an array in list form, even an empty one. In object form with no
    // entries it stays JSON null.
    json options;
    if (p.position.options_are_list) {
      options = p.position.option_list;
    } else if (!p.position.option_map.empty()) {
      options = json::object();
      for (const auto& [name, xy] : p.position.option_map) {
        json entry = json::object();
        if (xy.first) entry["x"] = *xy.first;
        if (xy.second) entry["y"] = *xy.second;
        options[name] = std::move(entry);
      }
    }
    // Position is written whenever it was present in the file, even with no options.
    presets["position"] = {{"default", p.position.default_option}, {"padding", p.position.padding}, {"options", options}};
  }
  if (!p.orientation_options.empty()) {
    presets["orientation"] = {{"default", p.orientation_default}, {"options", p.orientation_options}};
  }
  if (!p.aspect_options.empty()) {
    json options = json::object();
    for (const auto& [name, wh] : p.aspect_options) options[name] = {{"width", wh.first}, {"height", wh.second}};
    presets["aspect"] = {{"default", p.aspect_default}, {"options", std::move(options)}};
  }
  if (!p.shape_options.empty()) {
    presets["shape"] = {{"default", p.shape_default}, {"options", p.shape_options}};
  }
  if (p.flip) presets["flip"] = true;
  // An empty presets object is left out entirely.
  if (!presets.empty()) out["presets"] = std::move(presets);

  if (layer.portrait) {
    json portrait = {{"width", layer.portrait->width}, {"height", layer.portrait->height}};
    if (layer.portrait->x) portrait["x"] = *layer.portrait->x;
    if (layer.portrait->y) portrait["y"] = *layer.portrait->y;
    out["portrait"] = std::move(portrait);
  }
  return out;
}

}  // namespace

nlohmann::json TemplateToJson(const std::string& key, const TemplateConfig& config) {
  json layers = json::array();
  for (const auto& layer : config.layers) layers.push_back(LayerToJson(layer));
  // preview_image is always written, as an empty string when the template had none. Layout presets
  // appear only when there is at least one option.
  json out = {{"id", key}, {"name", config.name}, {"preview_image", config.preview_image}, {"layers", std::move(layers)}};
  if (!config.layout_options.empty()) {
    json options = json::object();
    for (const auto& [name, option] : config.layout_options) {
      json entry = json::object();
      for (const auto& [layerId, properties] : option.layers) {
        json props = json::object();
        for (const auto& [property, value] : properties) props[property] = value;
        entry[layerId] = std::move(props);
      }
      options[name] = std::move(entry);
    }
    out["presets"] = {{"layout", {{"default", config.layout_default}, {"options", std::move(options)}}}};
  }
  return out;
}
