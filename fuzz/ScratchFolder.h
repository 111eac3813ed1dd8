#pragma once
// A folder private to one harness process, under /dev/shm where the system has it (stored files
// are synced on replace, which costs little in memory), removed with the object.
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace pexon::fuzz {

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name) {
    const std::filesystem::path shared = "/dev/shm";
    const std::filesystem::path base =
        std::filesystem::is_directory(shared) ? shared : std::filesystem::temp_directory_path();
    path_ = base / ("pexon-fuzz-" + name + "-" + std::to_string(::getpid()));
  }
  ~ScratchFolder() { Empty(); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the folder and everything in it.
  void Empty() const {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace pexon::fuzz
