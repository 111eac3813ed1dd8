#pragma once
// Small readers of a manifest document shared by the repository's operations. Not for other users.
#include <string>

#include <nlohmann/json.hpp>

namespace manifest_slides {

// The slide's `id`, empty when absent; a slide that is not an object has no id.
inline std::string SlideId(const nlohmann::json& slide) {
  return slide.is_object() ? slide.value("id", "") : std::string();
}

inline bool HasSlidesArray(const nlohmann::json& manifest) {
  if (!manifest.is_object()) return false;
  auto slides = manifest.find("slides");
  return slides != manifest.end() && slides->is_array();
}

// The first slide that is an object with the id, or null.
inline nlohmann::json* FindSlide(nlohmann::json& manifest, const std::string& sid) {
  if (!HasSlidesArray(manifest)) return nullptr;
  for (nlohmann::json& slide : manifest["slides"]) {
    if (slide.is_object() && SlideId(slide) == sid) return &slide;
  }
  return nullptr;
}

}  // namespace manifest_slides
