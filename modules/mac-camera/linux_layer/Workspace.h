#pragma once
// Processes and the applications they belong to on this desktop. An application is either an
// application bundle ("<Name>.app" with Contents/Info.plist) or, for everything else the desktop
// knows, an XDG desktop entry (its desktop-file id standing for the bundle identifier).
#include <sys/types.h>

#include <optional>
#include <string>

namespace pexon::mac_camera {

struct Bundle {
  std::string identifier;
  std::string path;
  std::string displayName;
};

// The process's executable as the kernel links it; nullopt when the process is gone, cannot be
// looked at, or the path does not fit in `capacity` bytes with its terminator.
std::optional<std::string> ProcessExecutablePath(pid_t pid, std::size_t capacity);

// The application bundle folder at `path`: its identifier (CFBundleIdentifier of
// Contents/Info.plist, empty when there is none) and its display name (the folder's name);
// nullopt when there is no folder there.
std::optional<Bundle> BundleAt(const std::string& path);

// The application the desktop knows for this process: the desktop entry of its executable.
std::optional<Bundle> RunningApplicationBundle(pid_t pid);

}  // namespace pexon::mac_camera
