/*
 * Validates document identifiers and clip file names and resolves a document's folder, metadata
 * and clip files under the resources folder. Folder and Metadata canonicalise each path and
 * require it to stay directly in its parent, so neither an identifier nor a link can reach
 * elsewhere; IsRetained and ClipPath read the metadata through them.
 */
#include "scene/DocumentResources.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/Paths.h"
#include "util/BoundedJson.h"

namespace pexon::documents {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kIdentifierLength = 64;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

namespace detail {

bool IsDocumentIdentifier(const std::string& identifier) {
  if (identifier.size() != kIdentifierLength) return false;
  for (char c : identifier) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

bool IsClipFileName(const std::string& name) {
  static constexpr std::string_view kPrefix = "clip-";
  // At least 70 characters are needed so the dot at index 69 can be read; a name of exactly 70 has
  // an empty extension and fails the list below.
  if (name.size() < kPrefix.size() + kIdentifierLength + 1) return false;
  if (name.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (std::size_t i = 0; i < kIdentifierLength; ++i) {
    if (!IsLowerHex(name[kPrefix.size() + i])) return false;
  }
  std::size_t dot = kPrefix.size() + kIdentifierLength;
  if (name[dot] != '.') return false;
  const std::string ext = name.substr(dot + 1);
  return ext == "mp4" || ext == "webm" || ext == "avi" || ext == "mov" || ext == "mkv";
}

fs::path Folder(const std::string& identifier) {
  if (!IsDocumentIdentifier(identifier)) {
    throw std::runtime_error("Invalid document resource identifier");
  }
  const fs::path root = fs::weakly_canonical(getPexonResourcesPath());
  const fs::path folder = fs::weakly_canonical(root / identifier);
  // weakly_canonical resolves existing links, so a folder linked outside the resources folder
  // fails here.
  if (folder.parent_path() != root) {
    throw std::runtime_error("Document folder escapes the resource store");
  }
  return folder;
}

std::optional<nlohmann::json> Metadata(const std::string& identifier) {
  const fs::path folder = Folder(identifier);
  const fs::path file = fs::weakly_canonical(folder / "metadata.json");
  if (file.parent_path() != folder) {
    throw std::runtime_error("Document metadata escapes its resource");
  }
  std::error_code dirError;
  if (fs::is_directory(file, dirError)) {  // a folder opens as a stream but is no file
    throw std::runtime_error("Document metadata is missing: " + identifier);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) {
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    // Only a missing file, or one whose status cannot be read, counts as no metadata; a file that
    // exists but cannot be opened throws.
    if (ec || status.type() == fs::file_type::not_found) return std::nullopt;
    throw std::runtime_error("Document metadata is missing: " + identifier);
  }
  return pexon::util::ParseBoundedJson(in);
}

}  // namespace detail

bool IsRetained(const std::string& identifier) {
  // The length check alone lets other keys return false without touching the disk; a 64-character
  // string that is not lower-case hexadecimal still throws from Folder.
  if (identifier.size() != kIdentifierLength) return false;
  const auto metadata = detail::Metadata(identifier);
  return metadata && metadata->is_object() && metadata->contains("retained_pdf");
}

std::wstring ClipPath(const std::string& identifier, int page, int clip) {
  const auto metadata = detail::Metadata(identifier);
  const std::string pageKey = std::to_string(page);
  // Clip numbers count from 1; clip 0 or below, missing metadata or a missing page entry all reach
  // the final throw.
  if (metadata && metadata->is_object() && clip >= 1) {
    const auto clips = metadata->find("page_clips");
    if (clips != metadata->end() && clips->is_object()) {
      const auto entry = clips->find(pageKey);
      if (entry != clips->end() && entry->is_array() && entry->size() >= static_cast<std::size_t>(clip)) {
        // e.g. clip 2 reads element 1 of the page's array.
        const nlohmann::json& element = (*entry)[static_cast<std::size_t>(clip - 1)];
        std::string file;
        if (element.is_object()) {
          const auto name = element.find("file");
          if (name != element.end() && name->is_string()) file = name->get<std::string>();
        }
        if (!detail::IsClipFileName(file)) {
          throw std::runtime_error("Page " + pageKey + " of " + identifier + " lists an invalid video file");
        }
        const fs::path path = detail::Folder(identifier) / file;
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return path.wstring();
        throw std::runtime_error("The video file " + file + " of " + identifier + " is missing");
      }
    }
  }
  throw std::runtime_error("Page " + pageKey + " of " + identifier + " has no video " + std::to_string(clip));
}

}  // namespace pexon::documents
