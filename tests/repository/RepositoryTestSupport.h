/*
 * Gives each repository test a private storage root. StorageFixture::SetUp loads the test
 * templates and then points PEXON_STORAGE_ROOT at its temporary directory. TearDown puts back the
 * earlier value, or unsets the variable if there was none. Manifests live at
 * <root>/presentations/<pid>/manifest.json, so a test can seed one with PutManifest, call the code
 * under test, and read the result back with Manifest.
 */
#pragma once
// Shared by the repository tests: the test template configuration, a private storage folder per
// test through PEXON_STORAGE_ROOT, and file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/TemplateConfig.h"
#include "presentation/ManifestStorage.h"
#include "support/EngineProcess.h"
#include "support/Files.h"

namespace repository_test {

// Resolves name against the PEXON_REPOSITORY_FIXTURES folder; no existence check is made here.
inline std::filesystem::path FixturePath(const std::string& name) {
  return std::filesystem::path(PEXON_REPOSITORY_FIXTURES) / name;
}

using pexon::test::ReadWholeFile;

// Parent folders are created first so a manifest can go into a presentations/<pid>/ folder that
// does not exist yet; binary mode writes the text byte for byte.
inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline nlohmann::json ReadJsonFile(const std::filesystem::path& path) { return nlohmann::json::parse(ReadWholeFile(path)); }

// The static local makes the load happen once per process, and later calls only re-check its
// result. ASSERT_TRUE in a void helper returns from this helper only, so the caller keeps running
// after a failed load.
inline void LoadTestTemplates() {
  static const bool loaded = TemplateConfigManager::getInstance().loadFromFile(FixturePath("template_config.json"));
  ASSERT_TRUE(loaded) << "test template configuration did not load";
}

// True only for a string of exactly 32 lowercase hex digits: "A" in any position, a 31-character
// string or the number 5 all give false.
inline bool IsNewId(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A fresh storage folder for each test, with the test templates loaded.
class StorageFixture : public ::testing::Test {
 protected:
  // Templates load before the root is switched; whether the variable existed is kept apart from
  // its text, because restoring an empty value differs from unsetting.
  void SetUp() override {
    LoadTestTemplates();
    const char* old = std::getenv("PEXON_STORAGE_ROOT");
    hadRoot_ = old != nullptr;
    if (old) oldRoot_ = old;
    ::setenv("PEXON_STORAGE_ROOT", dir_.path().c_str(), 1);
  }
  // Undoes SetUp's change so later tests see the environment as it was.
  void TearDown() override {
    if (hadRoot_) {
      ::setenv("PEXON_STORAGE_ROOT", oldRoot_.c_str(), 1);
    } else {
      ::unsetenv("PEXON_STORAGE_ROOT");
    }
  }

  std::filesystem::path Root() const { return dir_.path(); }
  // The on-disk layout the tests assume: root, then presentations, then the presentation id, then
  // manifest.json.
  std::filesystem::path ManifestFile(const std::string& pid) const {
    return dir_.path() / "presentations" / pid / "manifest.json";
  }
  // Stores the text as the presentation's manifest, as it stands.
  void PutManifestText(const std::string& pid, const std::string& text) { WriteText(ManifestFile(pid), text); }
  // Written as 2-space indented JSON with a trailing newline.
  void PutManifest(const std::string& pid, const nlohmann::json& manifest) {
    PutManifestText(pid, manifest.dump(2) + "\n");
  }
  nlohmann::json Manifest(const std::string& pid) const { return ReadJsonFile(ManifestFile(pid)); }

  // Constructed with the fixture, before SetUp has set PEXON_STORAGE_ROOT.
  ManifestStorage storage_;

 private:
  pexon::test::TempDir dir_;
  bool hadRoot_ = false;
  std::string oldRoot_;
};

}  // namespace repository_test
