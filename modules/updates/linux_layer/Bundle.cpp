/*
 * Finds and loads a framework bundle: Open checks the folder and derives its executable's path,
 * Load dlopens that file once and keeps the handle, and ClassNamed looks up exported tables by
 * name. Nothing closes the handle.
 */
#include "linux_layer/Bundle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

namespace pexon::updates {

namespace fs = std::filesystem;

std::optional<Bundle> Bundle::Open(const std::string& path) {
  std::error_code error;
  if (path.empty() || !fs::is_directory(path, error)) return std::nullopt;
  const fs::path folder = fs::path(path).lexically_normal();
  // The name is the folder's stem even when the path ends in a slash: "/opt/Up.framework/" gives
  // "Up" and the executable "/opt/Up.framework/Up".
  const std::string name = (folder.has_filename() ? folder : folder.parent_path()).stem().string();
  if (name.empty()) return std::nullopt;
  const fs::path executable = folder / name;
  if (!fs::is_regular_file(executable, error)) return std::nullopt;
  Bundle bundle;
  bundle.path_ = path;
  bundle.executable_ = executable.string();
  return bundle;
}

std::string Bundle::MainBundlePath() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  // Without /proc the current directory stands in for the application's folder.
  if (error) return fs::current_path(error).string();
  return self.parent_path().string();
}

bool Bundle::Load(std::string& error) {
  if (handle_ != nullptr) return true;
  // A relative executable path must not be looked up in the library search path.
  const std::string file = fs::path(executable_).is_absolute() ? executable_ : "./" + executable_;
  // RTLD_NOW resolves every symbol at once, so a missing dependency fails here with dlerror's text
  // instead of at a later call.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    error = reason ? reason : "unknown loader error";
    return false;
  }
  return true;
}

const void* Bundle::ClassNamed(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

}  // namespace pexon::updates
