/*
 * Applies chroma-key settings from JSON to a ChromaKeyParams. ApplyChromaKeyUpdate first refuses
 * retired fields and checks the green-screen mode and the Auto-fill quad. It then copies the other
 * recognised fields, and stores the quad last, along with its winding sign. ApplySavedMatte sends
 * saved matte settings through the same path. The name functions map the enums back to their JSON
 * strings.
 */
#include "chroma/ChromaKeyParams.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "logging/Log.h"

namespace {

// One message serves every quad failure: wrong type, count, range or folding.
constexpr const char* kQuadError =
    "chroma_key.matte_quad must be a non-folding quad with 8 finite coordinates between 0 and 1";

struct Point {
  double x;
  double y;
};

double Cross(Point a, Point b) { return a.x * b.y - a.y * b.x; }
Point Minus(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// Reads and checks the eight coordinates; throws the quad error.
std::array<Point, 4> ReadQuad(const nlohmann::json& value) {
  // Exactly 8 entries, read as x, y pairs for four corners in order.
  if (!value.is_array() || value.size() != 8) throw std::invalid_argument(kQuadError);
  std::array<double, 8> v{};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& element = value[i];
    if (!element.is_number()) throw std::invalid_argument(kQuadError);
    const double d = element.get<double>();
    // NaN and infinity fail isfinite; 0 and 1 themselves are accepted.
    if (!std::isfinite(d) || d < 0.0 || d > 1.0) throw std::invalid_argument(kQuadError);
    v[i] = d;
  }
  return {Point{v[0], v[1]}, Point{v[2], v[3]}, Point{v[4], v[5]}, Point{v[6], v[7]}};
}

// Every corner turns the same way; turns below epsilon (collinear corners) do not count.
void CheckNotFolding(const std::array<Point, 4>& p) {
  constexpr double kEpsilon = 1e-9;
  // Each corner's turn is the cross product of its incoming and outgoing edges. Example:
  // (0,0),(1,0),(1,1),(0,1) turns +1 at every corner and passes. (0,0),(1,0),(0,1),(1,1) turns +1
  // then -1 and throws.
  const double turns[4] = {
      Cross(Minus(p[1], p[0]), Minus(p[2], p[1])),
      Cross(Minus(p[2], p[1]), Minus(p[3], p[2])),
      Cross(Minus(p[3], p[2]), Minus(p[0], p[3])),
      Cross(Minus(p[0], p[3]), Minus(p[1], p[0])),
  };
  int sign = 0;
  for (double turn : turns) {
    // Near-zero turns are skipped, so collinear or repeated corners do not fail. A quad whose
    // turns are all near zero passes.
    if (std::fabs(turn) < kEpsilon) continue;
    const int s = turn > 0 ? 1 : -1;
    if (sign == 0) {
      sign = s;
    } else if (s != sign) {
      throw std::invalid_argument(kQuadError);
    }
  }
}

void StoreQuad(const std::array<Point, 4>& p, ChromaKeyParams& params) {
  std::array<float, 8> q{};
  for (std::size_t i = 0; i < 4; ++i) {
    q[2 * i] = static_cast<float>(p[i].x);
    q[2 * i + 1] = static_cast<float>(p[i].y);
  }
  params.matteQuad = q;
  // Twice the signed area, by the shoelace sum taken around the corners' mean. The unit square in
  // the order above gives +2, so winding 1; a zero area also gives 1.
  const float mx = (q[0] + q[2] + q[4] + q[6]) / 4.0f;
  const float my = (q[1] + q[3] + q[5] + q[7]) / 4.0f;
  float twiceArea = 0.0f;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t j = (i + 1) % 4;
    const float ax = q[2 * i] - mx;
    const float ay = q[2 * i + 1] - my;
    const float bx = q[2 * j] - mx;
    const float by = q[2 * j + 1] - my;
    twiceArea += ax * by - ay * bx;
  }
  params.matteQuadWinding = twiceArea >= 0.0f ? 1.0f : -1.0f;
  params.hasMatteQuad = true;
}

std::optional<GreenScreenMode> ParseGreenScreen(const nlohmann::json& value) {
  // Exact, case-sensitive match. Any other string, or a non-string, gives nullopt, which the
  // caller turns into an error.
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "kit") return GreenScreenMode::Kit;
  if (text == "virtual") return GreenScreenMode::Virtual;
  if (text == "none") return GreenScreenMode::None;
  return std::nullopt;
}

}  // namespace

std::string_view GreenScreenName(GreenScreenMode mode) {
  switch (mode) {
    case GreenScreenMode::Kit: return "kit";
    case GreenScreenMode::Virtual: return "virtual";
    case GreenScreenMode::None: return "none";
  }
  // Reached only for a value outside the three enumerators.
  return "kit";
}

std::string_view BeautyPresetName(BeautyPreset preset) {
  switch (preset) {
    case BeautyPreset::Off: return "off";
    case BeautyPreset::Natural: return "natural";
    case BeautyPreset::Refined: return "refined";
    case BeautyPreset::Polished: return "polished";
  }
  return "off";
}

KeyColor KeyColor::FromRgb(float r, float g, float b) {
  KeyColor k;
  k.r = r;
  k.g = g;
  k.b = b;
  k.cb = -0.100644f * r - 0.338572f * g + 0.439216f * b + 0.501961f;
  k.cr = 0.439216f * r - 0.398942f * g - 0.040274f * b + 0.501961f;
  return k;
}

bool ChromaKeyParams::isColorCorrectionIdentity() const {
  // Exact float comparisons, so a factor of 0.9999 counts as a correction.
  return color[0] == 1.0f && color[1] == 1.0f && color[2] == 1.0f && color[3] == 1.0f &&
         gamma == 1.0f && contrast == 1.0f && brightness == 0.0f;
}

std::string GreenScreenFieldError(std::string_view field) {
  std::string text(field);
  text += " must be \"kit\", \"virtual\" or \"none\"";
  return text;
}

void ApplyChromaKeyUpdate(const nlohmann::json& update, ChromaKeyParams& params) {
  if (!update.is_object()) return;

  // Validation first: nothing is stored before every refusable field passed.
  for (const char* retired : {"enabled", "background"}) {
    if (update.contains(retired)) {
      throw std::invalid_argument(std::string("chroma_key.") + retired +
                                  " was replaced by chroma_key.green_screen");
    }
  }
  // Mode and quad are parsed into locals before anything is stored, so a throw from either leaves
  // params unchanged.
  std::optional<GreenScreenMode> mode;
  if (auto it = update.find("green_screen"); it != update.end()) {
    mode = ParseGreenScreen(*it);
    if (!mode) throw std::invalid_argument(GreenScreenFieldError("chroma_key.green_screen"));
  }
  std::optional<std::array<Point, 4>> quad;
  if (auto it = update.find("matte_quad"); it != update.end()) {
    quad = ReadQuad(*it);
    CheckNotFolding(*quad);
  }

  if (mode) params.greenScreen = *mode;

  // A color that is not a 4-element array is ignored silently. Elements go through get<float>,
  // which throws the library's type error for a non-number.
  if (auto it = update.find("color"); it != update.end() && it->is_array() && it->size() == 4) {
    std::array<float, 4> color{};
    for (std::size_t i = 0; i < 4; ++i) color[i] = (*it)[i].get<float>();
    params.color = color;
  }

  // A wrong length or a non-array is ignored silently; non-numeric elements are ignored with a
  // warning. FromRgb recomputes cb and cr from the new RGB.
  if (auto it = update.find("key_color"); it != update.end() && it->is_array() && it->size() == 3) {
    const auto& k = *it;
    if (!k[0].is_number() || !k[1].is_number() || !k[2].is_number()) {
      PEXON_WARN("chroma", "Ignoring key_color: non-numeric element");
    } else {
      params.keyColor = KeyColor::FromRgb(k[0].get<float>(), k[1].get<float>(), k[2].get<float>());
    }
  }

  // Member pointers let one loop set each float field. A key that is present but not numeric is
  // ignored.
  const std::pair<const char*, float ChromaKeyParams::*> numbers[] = {
      {"contrast", &ChromaKeyParams::contrast},
      {"brightness", &ChromaKeyParams::brightness},
      {"gamma", &ChromaKeyParams::gamma},
      {"similarity", &ChromaKeyParams::similarity},
      {"smoothness", &ChromaKeyParams::smoothness},
  };
  for (const auto& [key, field] : numbers) {
    if (auto it = update.find(key); it != update.end() && it->is_number()) {
      params.*field = it->get<float>();
    }
  }

  // An unknown preset name logs a warning and keeps the current preset; a non-string is ignored
  // silently.
  if (auto it = update.find("beauty_preset"); it != update.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text == "off") {
      params.beautyPreset = BeautyPreset::Off;
    } else if (text == "natural") {
      params.beautyPreset = BeautyPreset::Natural;
    } else if (text == "refined") {
      params.beautyPreset = BeautyPreset::Refined;
    } else if (text == "polished") {
      params.beautyPreset = BeautyPreset::Polished;
    } else {
      PEXON_WARN("chroma", "Ignoring invalid beauty_preset");
    }
  }

  if (auto it = update.find("matte_enabled"); it != update.end() && it->is_boolean()) {
    params.matteEnabled = it->get<bool>();
  }

  // StoreQuad sets the corners, the winding and hasMatteQuad together.
  if (quad) StoreQuad(*quad, params);
}

void ApplySavedMatte(bool matteEnabled, const std::vector<float>& quad, ChromaKeyParams& params) {
  // Builds a one-off update so the saved matte passes the same validation. A malformed or folding
  // saved quad throws here, and an empty quad leaves the stored one as it is.
  nlohmann::json update = {{"matte_enabled", matteEnabled}};
  if (!quad.empty()) update["matte_quad"] = quad;
  ApplyChromaKeyUpdate(update, params);
}
