#pragma once
// Administrator-forced preferences on this system: a managed-preferences folder
// (/etc/pexon/managed-preferences, or PEXON_MANAGED_PREFERENCES_DIR) with one JSON object per
// application domain in "<domain>.json". A key present there is forced to its value.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pexon::updates {

// Whether the administrator forces `key` of `domain`.
bool AppValueIsForced(const std::string& key, const std::string& domain);
// The forced value; nullopt when the key is not forced. A JSON null is a forced key without a
// value.
std::optional<nlohmann::json> CopyAppValue(const std::string& key, const std::string& domain);

}  // namespace pexon::updates
