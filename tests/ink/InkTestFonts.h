#pragma once
// Test fonts: DejaVu Sans (fonts-dejavu-core) copied under the names the ink looks for.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>

#include "ink/InkText.h"

namespace ink_test {

inline const std::filesystem::path kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class FontDir {
 public:
  FontDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("ink-fonts-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~FontDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  FontDir(const FontDir&) = delete;
  FontDir& operator=(const FontDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Copies DejaVu Sans under each of `names`.
  void Add(std::initializer_list<const char*> names) const {
    for (const char* name : names) {
      std::filesystem::copy_file(kDejaVuSans, path_ / name, std::filesystem::copy_options::overwrite_existing);
    }
  }
  void AddAll() const { Add({pexon::ink::kFontFiles[0], pexon::ink::kFontFiles[1], pexon::ink::kFontFiles[2]}); }
  void Write(const char* name, const std::string& bytes) const { std::ofstream(path_ / name) << bytes; }

 private:
  std::filesystem::path path_;
};

// Loads DejaVu Sans as all three ink fonts for the rest of the test.
inline void LoadTestFonts() {
  FontDir dir;
  dir.AddAll();
  pexon::ink::LoadInkFonts(dir.path());
}

}  // namespace ink_test
