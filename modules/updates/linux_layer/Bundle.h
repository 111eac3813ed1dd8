#pragma once
// Framework bundles on this system: a folder "<Name>.framework" whose executable, a shared object
// named after the folder ("<Name>"), is loaded with dlopen; its classes are found by name with
// dlsym. A loaded bundle stays loaded for the life of the process.
#include <optional>
#include <string>

namespace pexon::updates {

class Bundle {
 public:
  // The bundle at `path`; nullopt when there is no folder there or it has no executable.
  static std::optional<Bundle> Open(const std::string& path);
  // The folder of the running program's executable, which stands for the application bundle.
  static std::string MainBundlePath();

  const std::string& path() const { return path_; }
  const std::string& executable() const { return executable_; }

  // Loads the executable; false with the loader's reason in `error`.
  bool Load(std::string& error);
  // The exported object of that name once loaded; null when there is none.
  const void* ClassNamed(const char* name) const;

 private:
  std::string path_;
  std::string executable_;
  void* handle_ = nullptr;
};

}  // namespace pexon::updates
