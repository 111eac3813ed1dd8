#pragma once
// A minimal reader of XML property lists (Info.plist files): a top-level dictionary whose string
// values are kept. A value of any other type, and a file that is not such a list, reads as missing.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pexon::util {

class PropertyList {
 public:
  // Files larger than this are not read.
  static constexpr std::size_t kMaxFileBytes = 1 << 20;

  // The top-level dictionary of `text`; nullopt when it is not a well-formed XML property list
  // with a dictionary at its top.
  static std::optional<PropertyList> Parse(std::string_view text);
  // Reads and parses a file; nullopt (with the reason in `error`) when it cannot be read or parsed.
  static std::optional<PropertyList> Load(const std::filesystem::path& path, std::string* error = nullptr);

  // The string stored under `key`; nullopt when the key is absent or holds another type.
  std::optional<std::string> String(const std::string& key) const;

 private:
  std::map<std::string, std::string> strings_;
};

}  // namespace pexon::util
