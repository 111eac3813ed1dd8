#pragma once
// The user's tags: coloured labels that presentations carry by id in their manifest's `tagIds`.
// All tags live in Presentations/tags.json in the storage folder, replaced whole on every change;
// changes of the file are serialised process-wide so that two at once lose neither.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct TagData {
  std::string id;
  std::string name;
  std::string color;
  double createdAt = 0;  // seconds since the Unix epoch, millisecond resolution
};

class TagStorage {
 public:
  static constexpr const char* kDefaultColor = "#10B981";

  // Presentations/tags.json in the storage folder; empty when the storage folder is unknown.
  std::filesystem::path GetTagsFilePath() const;
  // True when the document was read, or started afresh because the file could not be opened.
  bool ReadTagsJson(nlohmann::json& document) const;
  // True when tags.json was replaced by the document.
  bool WriteTagsJson(const nlohmann::json& document) const;

  static TagData JsonToTag(const nlohmann::json& tag);
  static nlohmann::json TagToJson(const TagData& tag);

  std::vector<TagData> GetAllTags() const;
  std::optional<TagData> CreateTag(const std::string& name, const std::string& color);
  bool UpdateTag(const std::string& id, const std::string& name, const std::string& color);
  bool DeleteTag(const std::string& id);
  // Number of presentations whose `tagIds` hold the id.
  int GetTagUsageCount(const std::string& id) const;
  // Removes the id from every presentation's `tagIds`; true when no needed write failed.
  bool RemoveTagFromAllPresentations(const std::string& id);
};
