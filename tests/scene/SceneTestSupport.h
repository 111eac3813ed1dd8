#pragma once
// Shared by the scene tests: a private storage folder per test (PEXON_STORAGE_ROOT), document
// resource folders in it, and a command server in this process for the document renderer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/EngineProcess.h"

namespace scene_test {

// A 64-digit resource identifier made of one repeated hexadecimal digit.
inline std::string Hash(char digit) { return std::string(64, digit); }

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh storage folder for each test.
class StorageTest : public ::testing::Test {
 protected:
  std::filesystem::path Storage() const { return dir_.path(); }
  std::filesystem::path Resources() const { return dir_.path() / "Resources"; }
  std::filesystem::path CanonicalResources() const { return std::filesystem::weakly_canonical(Resources()); }
  std::filesystem::path PageCache() const { return Resources() / "cache" / "document-pages"; }
  std::filesystem::path DocumentFolder(const std::string& hash) const { return Resources() / hash; }

  // A resource folder; with metadata.json holding `metadata` when given.
  void MakeResource(const std::string& hash, const std::optional<nlohmann::json>& metadata = std::nullopt) {
    std::filesystem::create_directories(DocumentFolder(hash));
    if (metadata) WriteText(DocumentFolder(hash) / "metadata.json", metadata->dump());
  }
  void MakeRetainedDocument(const std::string& hash) { MakeResource(hash, nlohmann::json{{"retained_pdf", true}}); }

 private:
  pexon::test::TempDir dir_;
  ScopedEnv root_{"PEXON_STORAGE_ROOT", dir_.path().string()};
};

}  // namespace scene_test
