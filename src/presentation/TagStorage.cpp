/*
 * Keeps the user's tag list in a tags.json file under local storage and removes tag ids from
 * presentation manifests. Every read goes through ReadTagsJson, which normalises the document to
 * an object with a "tags" array. CreateTag, UpdateTag and DeleteTag hold one process-wide mutex
 * across read, change and WriteTagsJson, which replaces the file through a temporary. Usage
 * counting and removal from presentations work on manifests through ManifestStorage and do not
 * touch tags.json.
 */
#include "presentation/TagStorage.h"

#include <chrono>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "logging/Log.h"
#include "platform/Paths.h"
#include "presentation/AtomicReplace.h"
#include "presentation/ManifestStorage.h"
#include "util/BoundedJson.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Serialises every read-modify-write of tags.json in the process.
std::mutex g_tags_file_mutex;

// Milliseconds since the epoch as fractional seconds; for example, 1500 ms gives 1.5.
double NowSeconds() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ms) / 1000.0;
}

// True when the element is a string equal to the id.
bool IsTagId(const json& element, const std::string& id) {
  // Non-string entries in a manifest's tag list never match.
  return element.is_string() && element.get_ref<const std::string&>() == id;
}

}  // namespace

fs::path TagStorage::GetTagsFilePath() const {
  const fs::path storage = pexon::getPexonLocalStoragePath();
  // An empty path signals failure to both readers and writers.
  if (storage.empty()) return {};
  return storage / "Presentations" / "tags.json";
}

bool TagStorage::ReadTagsJson(json& document) const {
  const fs::path path = GetTagsFilePath();
  if (path.empty()) {
    PEXON_ERROR("slide", "[TagStorage] Could not build tags path");
    return false;
  }
  // A file that cannot be opened reads as an empty tag list, so the first CreateTag creates the
  // file.
  std::ifstream in(path);
  if (!in.is_open()) {
    document = {{"tags", json::array()}};
    return true;
  }
  try {
    document = pexon::util::ParseBoundedJson(in);
  } catch (const json::exception& e) {  // a syntax error, or a number out of range (1e400)
    PEXON_ERROR("slide", "[TagStorage] JSON parse error: {}", e.what());
    // Returning false on a parse error stops every writer before it can overwrite the unreadable
    // file.
    return false;
  }
  // A top level that is neither an object nor null raises the library's type error here.
  auto tags = document.is_object() ? document.find("tags") : document.end();
  // A null top level becomes an object here; a missing or non-array "tags" is replaced by an empty
  // array, and its old contents are lost on the next write.
  if (!document.is_object() || tags == document.end() || !tags->is_array()) document["tags"] = json::array();
  return true;
}

bool TagStorage::WriteTagsJson(const json& document) const {
  const fs::path path = GetTagsFilePath();
  if (path.empty()) return false;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    PEXON_ERROR("slide", "[TagStorage] Failed to create parent directory: {}", ec.message());
    return false;
  }
  fs::path temp = path;
  temp += ".tmp";  // one name: writers hold the tags lock
  using pexon::presentation::AtomicWriteResult;
  try {
    // dump can throw, for example on invalid UTF-8 in a string; the catch below logs it.
    const std::string text = document.dump(2) + "\n";
    std::string error;
    switch (pexon::presentation::ReplaceFileAtomically(path, temp, text, error)) {
      case AtomicWriteResult::Ok:
        return true;
      case AtomicWriteResult::OpenFailed:
        PEXON_ERROR("slide", "[TagStorage] Could not open temp file for writing");
        return false;
      case AtomicWriteResult::WriteFailed:
        PEXON_ERROR("slide", "[TagStorage] Error writing tags: {}", error);
        return false;
      case AtomicWriteResult::RenameFailed:
        PEXON_ERROR("slide", "[TagStorage] Failed to rename temp file: {}", error);
        return false;
    }
  } catch (const std::exception& e) {
    PEXON_ERROR("slide", "[TagStorage] Error writing tags: {}", e.what());
    // A temp file left behind by a throw is removed; errors from the removal are ignored.
    fs::remove(temp, ec);
  }
  // Also reached for any result code the switch does not list.
  return false;
}

TagData TagStorage::JsonToTag(const json& tag) {
  TagData data;
  // Missing keys take the defaults; a key holding another type makes value() throw.
  data.id = tag.value("id", "");
  data.name = tag.value("name", "");
  data.color = tag.value("color", kDefaultColor);
  data.createdAt = tag.value("createdAt", 0.0);
  return data;
}

json TagStorage::TagToJson(const TagData& tag) {
  return {{"id", tag.id}, {"name", tag.name}, {"color", tag.color}, {"createdAt", tag.createdAt}};
}

std::vector<TagData> TagStorage::GetAllTags() const {
  std::vector<TagData> tags;
  json document;
  // A read failure returns an empty list, which looks the same as having no tags; this read does
  // not take the tags mutex.
  if (!ReadTagsJson(document)) return tags;
  for (const json& tag : document["tags"]) tags.push_back(JsonToTag(tag));
  return tags;
}

std::optional<TagData> TagStorage::CreateTag(const std::string& name, const std::string& color) {
  std::lock_guard guard(g_tags_file_mutex);
  json document;
  if (!ReadTagsJson(document)) return std::nullopt;
  TagData tag;
  tag.id = ManifestStorage::GenerateUUID();
  tag.name = name;
  // Names are not checked against existing tags, so duplicate names are allowed.
  tag.color = color.empty() ? kDefaultColor : color;
  tag.createdAt = NowSeconds();
  document["tags"].push_back(TagToJson(tag));
  // The tag is returned only after the write succeeds; otherwise the result is nullopt and nothing
  // is stored.
  if (!WriteTagsJson(document)) return std::nullopt;
  return tag;
}

bool TagStorage::UpdateTag(const std::string& id, const std::string& name, const std::string& color) {
  std::lock_guard guard(g_tags_file_mutex);
  json document;
  if (!ReadTagsJson(document)) return false;
  for (json& tag : document["tags"]) {
    // Only the first entry with this id is changed; an empty name or color keeps the current
    // value.
    if (tag.value("id", "") != id) continue;
    if (!name.empty()) tag["name"] = name;
    if (!color.empty()) tag["color"] = color;
    return WriteTagsJson(document);
  }
  // Returns false for an unknown id as well as for a failed read or write.
  return false;
}

bool TagStorage::DeleteTag(const std::string& id) {
  std::lock_guard guard(g_tags_file_mutex);
  json document;
  if (!ReadTagsJson(document)) return false;
  json kept = json::array();
  bool removed = false;
  // Unlike UpdateTag, this removes every entry with the id.
  for (json& tag : document["tags"]) {
    if (tag.value("id", "") == id) {
      removed = true;
    } else {
      kept.push_back(std::move(tag));
    }
  }
  // Nothing is written when the id is absent.
  if (!removed) return false;
  document["tags"] = std::move(kept);
  return WriteTagsJson(document);
}

int TagStorage::GetTagUsageCount(const std::string& id) const {
  ManifestStorage storage;
  int count = 0;
  for (const std::string& pid : storage.GetAllPresentationIds()) {
    json manifest;
    // Unreadable or non-object manifests are skipped rather than failing the count.
    if (!storage.ReadJson(pid, manifest) || !manifest.is_object()) continue;
    auto tagIds = manifest.find("tagIds");
    if (tagIds == manifest.end() || !tagIds->is_array()) continue;
    for (const json& element : *tagIds) {
      if (IsTagId(element, id)) {
        ++count;
        // Counts presentations, not occurrences, so a manifest listing the id twice adds one.
        break;
      }
    }
  }
  return count;
}

bool TagStorage::RemoveTagFromAllPresentations(const std::string& id) {
  ManifestStorage storage;
  bool allWritten = true;
  for (const std::string& pid : storage.GetAllPresentationIds()) {
    // The lock is taken before reading, and its holder stays in scope until the manifest is
    // written.
    auto lock = storage.AcquireLock(pid);
    json manifest;
    if (!storage.ReadJson(pid, manifest) || !manifest.is_object()) continue;
    auto tagIds = manifest.find("tagIds");
    if (tagIds == manifest.end() || !tagIds->is_array()) continue;
    json kept = json::array();
    for (json& element : *tagIds) {
      if (!IsTagId(element, id)) kept.push_back(std::move(element));
    }
    // Manifests that did not contain the id are not rewritten.
    if (kept.size() == tagIds->size()) continue;
    *tagIds = std::move(kept);
    if (!storage.WriteJson(pid, manifest)) allWritten = false;
  }
  // Skipped manifests do not make this false; only a failed write does. The tag's own entry in
  // tags.json stays until DeleteTag removes it.
  return allWritten;
}
