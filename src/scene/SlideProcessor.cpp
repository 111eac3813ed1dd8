/*
 * Turns scene notifications into SceneData and resolves each layer's resource to a file path in
 * the resource store. ParseSceneNotification reads a size-bounded JSON object and accepts only
 * action SLIDE with both ids present. ProcessScene copies a scene and fills asset paths: a clip
 * path for multipage video clips, none for retained multipage documents, otherwise
 * RetrieveAssetFile. RetrieveAssetFile confines the identifier to one folder directly under the
 * store and prefers that folder's metadata.json over the layer's own page and format values.
 */
#include "scene/SlideProcessor.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "platform/Paths.h"
#include "scene/DocumentResources.h"
#include "util/BoundedJson.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Upper bound on a file extension taken from metadata or the layer, checked by IsSafeFormat.
constexpr std::size_t kMaxFormatLength = 16;

std::string StringField(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return {};
  // Throws when the value is not a string; every caller sits inside a catch.
  return it->get<std::string>();
}

// One plain path component: not empty, not "." or "..", no separator and no NUL.
bool IsPlainComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool IsSafeFormat(const std::string& format) {
  // Letters and digits only, so no separator or dot can reach the file name. Example: "png"
  // passes, "p.ng" fails at the dot, and a 17-character name fails the length check.
  if (format.empty() || format.size() > kMaxFormatLength) return false;
  for (unsigned char c : format) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

struct AssetMetadata {
  bool isMultipage = false;
  std::string finalFormat;
};

// metadata.json of the resource folder; none when it cannot be opened or read as expected.
std::optional<AssetMetadata> ReadAssetMetadata(const fs::path& folder) {
  std::ifstream in(folder / "metadata.json", std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  try {
    // Any parse or type error, such as is_multipage given as a string, discards the whole
    // metadata. A non-object value yields the defaults instead.
    const json value = pexon::util::ParseBoundedJson(in);
    AssetMetadata metadata;
    if (value.is_object()) {
      if (const auto it = value.find("is_multipage"); it != value.end()) metadata.isMultipage = it->get<bool>();
      if (const auto it = value.find("final_format"); it != value.end()) metadata.finalFormat = it->get<std::string>();
    }
    return metadata;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool ParseSceneNotification(const char* text, SceneData& out) {
  if (text == nullptr || *text == '\0') {
    PEXON_ERROR("slide", "Empty notification data");
    return false;
  }
  try {
    const json request = pexon::util::ParseBoundedJson(text);
    // at() on a non-object throws a type error, which the std::exception arm logs.
    if (!request.is_object()) (void)request.at("action");  // the library's type error
    out.type = StringField(request, "action");
    if (out.type.empty()) {
      PEXON_ERROR("slide", "Missing action field");
      return false;
    }
    // A non-string action throws in StringField and is logged as a parse error, not as an unknown
    // action.
    if (out.type != "SLIDE") {
      PEXON_ERROR("slide", "Unknown action: {}", out.type);
      return false;
    }
    out.presentationId = StringField(request, "presentation_id");
    out.id = StringField(request, "slide_id");
    out.templateName = StringField(request, "template");
    // The template may be empty; only the two ids are required.
    if (out.presentationId.empty() || out.id.empty()) {
      PEXON_ERROR("slide", "Missing presentation_id or slide_id");
      return false;
    }
    return true;
  } catch (const json::parse_error& e) {
    PEXON_ERROR("slide", "JSON parse error: {}", e.what());
    return false;
  } catch (const std::exception& e) {
    PEXON_ERROR("slide", "Error parsing notification: {}", e.what());
    return false;
  }
}

bool ParseSceneNotification(const std::string& text, SceneData& out) {
  // c_str() is never null, so an empty string ends in the empty-data error.
  return ParseSceneNotification(text.c_str(), out);
}

std::wstring RetrieveAssetFile(const std::string& identifier, int page, const std::string& extension,
                               bool isMultipage) {
  const fs::path resources = pexon::getPexonResourcesPath();
  if (resources.empty()) {
    PEXON_ERROR("slide", "Could not get storage path");
    return {};
  }
  if (!IsPlainComponent(identifier)) {
    PEXON_ERROR("slide", "Refusing an unsafe resource identifier");
    return {};
  }
  const fs::path folder = resources / identifier;
  std::error_code ec;
  // weakly_canonical resolves links and ".." in the existing part of the path. Example: an
  // identifier that is a link to a folder elsewhere canonicalises to a different parent and is
  // refused.
  const fs::path root = fs::weakly_canonical(resources, ec);
  if (ec || fs::weakly_canonical(folder, ec).parent_path() != root || ec) {
    PEXON_ERROR("slide", "Refusing a resource folder outside the resource store");
    return {};
  }
  const std::optional<AssetMetadata> metadata = ReadAssetMetadata(folder);
  // A readable metadata.json overrides the caller's multipage flag and, when it is not empty, the
  // extension.
  const bool multipage = metadata ? metadata->isMultipage : isMultipage;
  const std::string format = metadata && !metadata->finalFormat.empty() ? metadata->finalFormat : extension;
  if (multipage) {
    // At least two digits: page 3 gives page-03.png, and 32 bytes fit any int. The format is not
    // checked here because multipage pages are always PNG.
    char name[32];
    std::snprintf(name, sizeof(name), "page-%02d.png", page);
    return (folder / name).wstring();
  }
  if (!IsSafeFormat(format)) {
    PEXON_ERROR("slide", "Refusing an unsafe file format for resource {}", identifier);
    return {};
  }
  return (folder / ("content." + format)).wstring();
}

SceneData ProcessScene(const SceneData& scene) {
  SceneData copy = scene;
  for (SceneLayer& layer : copy.layers) {
    if (!layer.resourceHash.empty()) {
      // A clip number of 1 or more selects a video clip; when ClipPath throws, the layer is left
      // with no path.
      if (layer.isMultipage && layer.currentClip >= 1) {
        try {
          layer.assetPath = pexon::documents::ClipPath(layer.resourceHash, layer.currentPage, layer.currentClip);
        } catch (const std::exception& e) {
          PEXON_ERROR("slide", "Layer {} cannot play its Page {} video {}: {}", layer.layerId, layer.currentPage,
                      layer.currentClip, e.what());
          layer.assetPath.clear();
        }
      } else if (layer.isMultipage && pexon::documents::IsRetained(layer.resourceHash)) {
        layer.assetPath.clear();
      } else {
        layer.assetPath =
            RetrieveAssetFile(layer.resourceHash, layer.currentPage, layer.resourceExt, layer.isMultipage);
      }
    }
    // The glyph atlas is always read as a single-page PNG resource.
    if (layer.hasCountdown && !layer.glyphResourceHash.empty()) {
      layer.glyphAtlasPath = RetrieveAssetFile(layer.glyphResourceHash, 1, "png", false);
    }
  }
  return copy;
}
