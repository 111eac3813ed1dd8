/*
 * Looks up administrator-forced values: each call reads and parses the domain's JSON file anew, so
 * edits apply without a restart, and a missing, oversized, unparsable or non-object file forces
 * nothing.
 */
#include "linux_layer/ForcedPreferences.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/BoundedJson.h"

namespace pexon::updates {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultFolder = "/etc/pexon/managed-preferences";
constexpr std::uintmax_t kMaxDomainFileBytes = 1 << 20;

// A domain names a file of the folder only when it is one plain name.
bool SafeDomain(const std::string& domain) {
  // Turns away "", ".", "..", any slash and an embedded NUL, so "<domain>.json" cannot name a file
  // outside the folder; "../x" is refused.
  return !domain.empty() && domain != "." && domain != ".." && domain.find('/') == std::string::npos &&
         domain.find('\0') == std::string::npos;
}

std::optional<nlohmann::json> DomainValues(const std::string& domain) {
  if (!SafeDomain(domain)) return std::nullopt;
  const char* configured = std::getenv("PEXON_MANAGED_PREFERENCES_DIR");
  const fs::path folder = configured != nullptr && *configured != '\0' ? configured : kDefaultFolder;
  const fs::path file = folder / (domain + ".json");
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  const auto size = fs::file_size(file, error);
  // Files above 1 MiB are ignored like missing ones.
  if (error || size > kMaxDomainFileBytes) return std::nullopt;
  std::ifstream in(file);
  auto values = pexon::util::ParseBoundedJsonOrDiscarded(pexon::util::ReadAllText(in));
  // A damaged file forces nothing.
  if (!values.is_object()) return std::nullopt;
  return values;
}

}  // namespace

bool AppValueIsForced(const std::string& key, const std::string& domain) {
  return CopyAppValue(key, domain).has_value();
}

std::optional<nlohmann::json> CopyAppValue(const std::string& key, const std::string& domain) {
  const auto values = DomainValues(domain);
  if (!values) return std::nullopt;
  const auto it = values->find(key);
  if (it == values->end()) return std::nullopt;
  // A key present with JSON null still yields a value, so AppValueIsForced is true for it.
  return *it;
}

}  // namespace pexon::updates
