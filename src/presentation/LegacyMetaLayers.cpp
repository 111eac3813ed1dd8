/*
 * Moves a slide's old flat meta keys for the lower-third bar and the text box into generated
 * entries of its "layers" array, in the shape AppendGeneratedLayer reads. MoveExtrasIntoLayers
 * drives it: it looks for any extras key, makes sure a layers array exists, appends a lower third
 * and a text box when their flags ask for them and no generated layer of that kind is there yet,
 * then erases every extras key from meta. MetaFlag, MetaInt and MetaText read meta leniently,
 * turning wrong types and empty strings into defaults. A second run finds no extras keys and
 * returns at once.
 */
#include "presentation/LegacyMetaLayers.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace pexon::migration {

using json = nlohmann::json;

namespace {

// Gives null for non-object meta or a missing key; a found value may be of any type.
const json* FindMember(const json& meta, const char* key) {
  if (!meta.is_object()) return nullptr;
  auto it = meta.find(key);
  return it == meta.end() ? nullptr : &*it;
}

// rfind starting at position 0 can only match there, which makes this a prefix test.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::int32_t ClampToInt32(double value) {
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(truncated);
}

// True when some generated layer of the array has this kind.
bool HasGeneratedKind(const json& layers, const char* kind) {
  // Entries that are not objects are skipped; only entries whose source is "generated" count.
  for (const json& layer : layers) {
    if (!layer.is_object()) continue;
    if (layer.value("source", "") != "generated") continue;
    if (layer.value("kind", "") == kind) return true;
  }
  return false;
}

// Uses the textBoxSpec object, and its motion object when it has one, as given; without the spec
// it builds one from the flat keys and uses the default motion. Tiles are copied only when
// textBoxTiles is an object, otherwise render.tiles is null.
json TextBoxLayer(const json& meta, const std::string& resourceHash) {
  json spec;
  json motion = DefaultMotion();
  const json* specMember = FindMember(meta, "textBoxSpec");
  if (specMember && specMember->is_object()) {
    spec = *specMember;
    if (auto m = specMember->find("motion"); m != specMember->end() && m->is_object()) motion = *m;
  } else {
    spec = TextSpecFromFlatMeta(meta);
  }
  const std::string position = MetaText(meta, "textBoxPosition", "top-right");
  const json* tilesMember = FindMember(meta, "textBoxTiles");

  json layer = json::object();
  layer["layer_id"] = "extra_text_box";
  layer["source"] = "generated";
  layer["kind"] = "text";
  layer["content"] = {{"text", MetaText(meta, "textBoxText", "")}};
  layer["spec"] = std::move(spec);
  layer["placement"] = PlacementFromPosition(position, "top-right");
  layer["motion"] = std::move(motion);
  layer["binding"] = nullptr;
  layer["render"] = {{"resource_hash", resourceHash},
                     {"width", MetaInt(meta, "textBoxWidth")},
                     {"height", MetaInt(meta, "textBoxHeight")},
                     {"tiles", tilesMember && tilesMember->is_object() ? *tilesMember : json(nullptr)}};
  layer["file_type"] = "image";
  layer["resource_hash"] = resourceHash;
  layer["resource_ext"] = "png";
  layer["position_preset"] = position;
  return layer;
}

}  // namespace

// Matches the two show flags and every key that begins with "lowerThird" or "textBox", such as
// "textBoxFontSize", including ones no reader here uses.
bool IsExtrasMetaKey(const std::string& key) {
  return key == "showLowerThirdBar" || key == "showTextBox" || StartsWith(key, "lowerThird") ||
         StartsWith(key, "textBox");
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool MetaFlag(const json& meta, const char* key) {
  const json* value = FindMember(meta, key);
  return value && value->is_boolean() && value->get<bool>();
}

// Integers go through the same saturation as floats. Example: an unsigned 3000000000 gives
// INT32_MAX, -5000000000 gives INT32_MIN, 12.7 gives 12. Strings, booleans, null and a missing key
// give 0.
std::int32_t MetaInt(const json& meta, const char* key) {
  const json* value = FindMember(meta, key);
  if (!value) return 0;
  if (value->is_number_integer()) {
    // Signed and unsigned alike; values outside 32 bits saturate.
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                 ? std::numeric_limits<std::int32_t>::max()
                 : static_cast<std::int32_t>(u);
    }
    return ClampToInt32(static_cast<double>(value->get<std::int64_t>()));
  }
  if (value->is_number_float()) return ClampToInt32(value->get<double>());
  return 0;
}

// An empty string counts as missing and yields the fallback.
std::string MetaText(const json& meta, const char* key, const std::string& fallback) {
  const json* value = FindMember(meta, key);
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
  return fallback;
}

bool IsCorner(const std::string& word) {
  return word == "top-left" || word == "top-right" || word == "bottom-left" || word == "bottom-right";
}

bool IsBand(const std::string& word) {
  return word == "top" || word == "bottom" || word == "left" || word == "right" || word == "center";
}

// Example: "top-left" gives {"anchor":"top-left"}, "bottom" gives
// {"band":"bottom","index":0,"count":1}, and "middle" with fallback "top-right" gives
// {"anchor":"top-right"}.
json PlacementFromPosition(const std::string& position, const std::string& fallback) {
  if (IsCorner(position)) return {{"anchor", position}};
  if (IsBand(position)) return {{"band", position}, {"index", 0}, {"count", 1}};
  return {{"anchor", fallback}};
}

json DefaultMotion() {
  return {{"enter", {{"effect", "fade"}, {"durationMs", 300}, {"easing", "ease-out"}, {"delayMs", 0}}},
          {"exit", {{"effect", "fade"}, {"durationMs", 300}, {"easing", "ease-in"}, {"delayMs", 0}}},
          {"loop", "none"},
          {"speed", 80},
          {"direction", "rtl"},
          {"gap", 120}};
}

// A phase written as a bare string, such as "enter":"slide", becomes {"effect":"slide"}; its other
// fields are then left to the reader's defaults. Non-object motion is left as it is.
void PhasesAsObjects(json& motion) {
  if (!motion.is_object()) return;
  for (const char* phase : {"enter", "exit"}) {
    auto it = motion.find(phase);
    if (it != motion.end() && it->is_string()) *it = json{{"effect", it->get<std::string>()}};
  }
}

// Opacity is 1.0 for "opaque", 0.0 for "transparent" and 0.55 for anything else. An unknown align
// becomes "left" and an unknown size becomes "medium". Example: no font size, no background, align
// "justify" gives preset "body"; font size 24 gives "custom" with fixed size 24.
json TextSpecFromFlatMeta(const json& meta) {
  const std::string background = MetaText(meta, "textBoxBackground", "semi");
  const double opacity = background == "opaque" ? 1.0 : background == "transparent" ? 0.0 : 0.55;
  const std::int32_t fontSize = MetaInt(meta, "textBoxFontSize");
  std::string align = MetaText(meta, "textBoxAlign", "left");
  if (align != "left" && align != "center" && align != "right") align = "left";
  std::string widthMode = MetaText(meta, "textBoxSize", "medium");
  if (widthMode != "small" && widthMode != "medium" && widthMode != "large" && widthMode != "fit" &&
      widthMode != "full") {
    widthMode = "medium";
  }
  const bool autoSize = fontSize < 1;
  // The preset is "body" only when every setting is at its default; comparing 0.55 exactly works
  // because that same literal was assigned above.
  const bool body = autoSize && opacity == 0.55 && align == "left" && widthMode == "medium";
  return {{"preset", body ? "body" : "custom"},
          {"box", {{"opacity", opacity}}},
          {"type", {{"sizeMode", autoSize ? "auto" : "fixed"}, {"sizePx", autoSize ? 0 : fontSize}}},
          {"layout", {{"align", align}, {"widthMode", widthMode}}}};
}

// The logo hash is written as null when empty, and render stays null unless lowerThirdResourceHash
// is non-empty, in which case render gets that hash, the stored width and height, and no tiles.
json LowerThirdFromMeta(const json& meta) {
  const std::string logoHash = MetaText(meta, "lowerThirdLogoHash", "");
  const std::string size = MetaText(meta, "lowerThirdSize", "medium");
  const std::string position = MetaText(meta, "lowerThirdPosition", "bottom-left");

  json layer = json::object();
  layer["layer_id"] = "extra_lower_third";
  layer["source"] = "generated";
  layer["kind"] = "lowerThird";
  layer["content"] = {{"variant", MetaText(meta, "lowerThirdContent", "both")},
                      {"name", MetaText(meta, "lowerThirdName", "")},
                      {"title", MetaText(meta, "lowerThirdTitle", "")},
                      {"logoHash", logoHash.empty() ? json(nullptr) : json(logoHash)},
                      {"customBranding", MetaFlag(meta, "lowerThirdCustomBranding")}};
  layer["spec"] = {{"mode", MetaText(meta, "lowerThirdMode", "persistent")}, {"size", size}};
  layer["placement"] = PlacementFromPosition(position, "bottom-left");
  layer["motion"] = DefaultMotion();
  layer["binding"] = nullptr;
  layer["render"] = nullptr;
  layer["file_type"] = "lower_third";
  layer["position_preset"] = position;
  layer["size_preset"] = size;

  const std::string resourceHash = MetaText(meta, "lowerThirdResourceHash", "");
  if (!resourceHash.empty()) {
    layer["render"] = {{"resource_hash", resourceHash},
                       {"width", MetaInt(meta, "lowerThirdWidth")},
                       {"height", MetaInt(meta, "lowerThirdHeight")},
                       {"tiles", nullptr}};
    layer["resource_hash"] = resourceHash;
    layer["resource_ext"] = "png";
  }
  return layer;
}

void MoveExtrasIntoLayers(json& slide) {
  if (!slide.is_object()) return;
  auto metaIt = slide.find("meta");
  if (metaIt == slide.end() || !metaIt->is_object()) return;
  json& meta = *metaIt;

  // With no extras key the slide is returned untouched, without even creating a layers array.
  bool hasExtras = false;
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    if (IsExtrasMetaKey(it.key())) {
      hasExtras = true;
      break;
    }
  }
  if (!hasExtras) return;

  auto layersIt = slide.find("layers");
  // A missing or non-array layers member is replaced by an empty array, and the lookup is repeated
  // so the iterator refers to that new array.
  if (layersIt == slide.end() || !layersIt->is_array()) {
    slide["layers"] = json::array();
    layersIt = slide.find("layers");
  }
  json& layers = *layersIt;
  // Checked before anything is appended, so a generated layer already in the new format wins and
  // no duplicate is added.
  const bool hasLowerThird = HasGeneratedKind(layers, "lowerThird");
  const bool hasText = HasGeneratedKind(layers, "text");

  if (MetaFlag(meta, "showLowerThirdBar") && !hasLowerThird) layers.push_back(LowerThirdFromMeta(meta));

  const std::string textHash = MetaText(meta, "textBoxResourceHash", "");
  // The text box needs both the show flag and a non-empty resource hash.
  if (MetaFlag(meta, "showTextBox") && !textHash.empty() && !hasText) layers.push_back(TextBoxLayer(meta, textHash));

  // Every extras key is erased, including those of a bar that was not shown or was already
  // present; erase returns the next iterator, so the loop advances only when nothing was removed.
  for (auto it = meta.begin(); it != meta.end();) {
    if (IsExtrasMetaKey(it.key())) {
      it = meta.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace pexon::migration
