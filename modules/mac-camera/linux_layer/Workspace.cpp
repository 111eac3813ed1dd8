/*
 * Maps a process to its application. The executable comes from the /proc/<pid>/exe link, a bundle
 * folder is read through its Contents/Info.plist, and otherwise the desktop entry for the
 * executable is used.
 */
#include "linux_layer/Workspace.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/desktop/DesktopEntries.h"
#include "util/PropertyList.h"

namespace pexon::mac_camera {

namespace fs = std::filesystem;

std::optional<std::string> ProcessExecutablePath(pid_t pid, std::size_t capacity) {
  if (pid <= 0 || capacity == 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(capacity);
  const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
  // readlink writes no terminator and cuts long paths silently, so a result that fills the whole
  // buffer is refused. With capacity 4096, a 4096-byte result is refused and at most 4095 bytes
  // are kept.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<Bundle> BundleAt(const std::string& path) {
  std::error_code error;
  if (path.empty() || !fs::is_directory(path, error)) return std::nullopt;
  Bundle bundle;
  bundle.path = path;
  bundle.displayName = fs::path(path).filename().string();
  // The reader refuses files over its size limit.
  if (auto plist = pexon::util::PropertyList::Load(fs::path(path) / "Contents" / "Info.plist")) {
    // When the plist does not load or has no such key, the identifier stays empty but the bundle
    // is still returned.
    bundle.identifier = plist->String("CFBundleIdentifier").value_or("");
  }
  return bundle;
}

std::optional<Bundle> RunningApplicationBundle(pid_t pid) {
  const auto executable = ProcessExecutablePath(pid, 4096);
  if (!executable) return std::nullopt;
  const auto entry = pexon::desktop::FindEntryForExecutable(*executable);
  if (!entry) return std::nullopt;
  return Bundle{entry->id, entry->path, entry->name};
}

}  // namespace pexon::mac_camera
