/*
 * Deletes the temporary files a crashed write leaves beside a target file. It scans the target's
 * folder for regular files whose names begin with the target's name followed by ".tmp".
 */
#include "util/LeftoverFiles.h"

#include <string>
#include <system_error>

#include "logging/Log.h"

namespace fs = std::filesystem;

namespace pexon::util {

std::size_t RemoveLeftoverTemporaries(const fs::path& file) {
  const fs::path folder = file.parent_path();
  // A plain prefix match: for "data.json" it takes "data.json.tmp" and "data.json.tmp.1" alike.
  const std::string prefix = file.filename().string() + ".tmp";
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  // An unreadable folder counts as zero removals and is not logged.
  if (ec) return 0;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code entryEc;
    if (name.compare(0, prefix.size(), prefix) != 0 || !entry.is_regular_file(entryEc)) continue;
    // remove returns false without an error when the file is already gone; that case is neither
    // counted nor logged.
    if (fs::remove(entry.path(), entryEc)) {
      ++removed;
      PEXON_INFO("general", "Removed a temporary file left by an interrupted write: {}", entry.path().string());
    } else if (entryEc) {
      PEXON_WARN("general", "Cannot remove the leftover temporary file {}: {}", entry.path().string(),
                 entryEc.message());
    }
  }
  return removed;
}

}  // namespace pexon::util
