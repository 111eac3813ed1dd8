/*
 * Maps a raw file extension to the category name that telemetry records use.
 */
#include "telemetry/FileCategory.h"

namespace pexon::telemetry {

std::string FileCategory(std::string extension) {
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  // Length is counted after the dot is dropped. ".JPEG" becomes "jpeg", while 17 characters give
  // "unknown".
  if (extension.empty() || extension.size() > 16) return "unknown";
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letterOrDigit) return "unknown";
  }
  return extension;
}

}  // namespace pexon::telemetry
