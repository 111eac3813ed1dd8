#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "config/ResolutionConfig.h"

namespace pexon::config {

struct CommandLineConfig {
  ResolutionConfig resolution;
  int fps = 30;
  std::uint64_t printEvery = 30;
  bool legacyVcam = false;
  std::filesystem::path fontDir;
};

// Reads --fps F, --print-every N, --legacy-vcam and --font-dir DIR; other arguments are logged
// as ignored. Returns false when a flag that needs a value is the last argument.
bool ParseCommandLine(int argc, const char* const* argv, CommandLineConfig& config);

// True for "1", "on", "yes" or "true" in any letter case; `defaultValue` when unset.
bool GetEnvBool(const char* name, bool defaultValue);

}  // namespace pexon::config
