#pragma once
// Shared by the manifest tests: the test template configuration, loaded once into the
// process-wide store, and reading fixture files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/TemplateConfig.h"
#include "support/Files.h"

namespace manifest_test {

inline std::filesystem::path FixturePath(const std::string& name) {
  return std::filesystem::path(PEXON_MANIFEST_FIXTURES) / name;
}

using pexon::test::ReadWholeFile;

inline void LoadTestTemplates() {
  static const bool loaded = TemplateConfigManager::getInstance().loadFromFile(FixturePath("template_config.json"));
  ASSERT_TRUE(loaded) << "test template configuration did not load";
}

// True when one captured line ("level|message") is exactly this.
template <typename Lines>
bool Has(const Lines& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace manifest_test
