/*
 * Builds a CommandLineConfig from the process arguments, starting from the struct defaults plus
 * the process-wide resolution, and reads on/off switches from environment variables.
 */
#include "config/CommandLineArgs.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "logging/Log.h"

namespace pexon::config {

bool ParseCommandLine(int argc, const char* const* argv, CommandLineConfig& config) {
  // Resetting the whole struct first means nothing from an earlier call survives. The resolution
  // comes from the cached environment value, never from an argument.
  config = CommandLineConfig{};
  config.resolution = GetResolutionConfig();
  config.fontDir.clear();

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const bool needsValue = std::strcmp(arg, "--fps") == 0 || std::strcmp(arg, "--print-every") == 0 ||
                            std::strcmp(arg, "--font-dir") == 0;
    // This runs before any branch consumes argv[++i], so a trailing value flag returns false
    // instead of reading past argc. A flag given twice keeps its last value.
    if (needsValue && i + 1 >= argc) return false;
    if (std::strcmp(arg, "--fps") == 0) {
      // atoi gives 0 for text that is not a number, and the clamp below raises that to 1.
      config.fps = std::atoi(argv[++i]);
    } else if (std::strcmp(arg, "--print-every") == 0) {
      config.printEvery = static_cast<std::uint64_t>(static_cast<std::int64_t>(std::atoi(argv[++i])));
    } else if (std::strcmp(arg, "--legacy-vcam") == 0) {
      config.legacyVcam = true;
    } else if (std::strcmp(arg, "--font-dir") == 0) {
      config.fontDir.clear();
      config.fontDir = argv[++i];
    } else {
      PEXON_WARN("general", "Arg ignored: {}", arg);
    }
  }
  // An interval of 0, including one from a non-numeric value, becomes 1.
  if (config.printEvery == 0) config.printEvery = 1;
  // A rate below 1 (a missing or malformed number gives 0) would reach pacing, encoders and
  // timelines as a zero or negative rate; the engine runs at 1 frame per second instead.
  if (config.fps < 1) config.fps = 1;
  return true;
}

bool GetEnvBool(const char* name, bool defaultValue) {
  const char* value = std::getenv(name);
  if (value == nullptr) return defaultValue;
  std::string lower(value);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Any other set value, such as "2" or "enabled", gives false rather than the default.
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

}  // namespace pexon::config
