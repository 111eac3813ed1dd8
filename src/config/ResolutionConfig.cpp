/*
 * Reads the engine's output size from PEXON_RESOLUTION once per process and caches it behind a
 * mutex. The string parser checks the WIDTHxHEIGHT form and each side. The getter falls back to
 * 1920x1080 when the variable is missing or unusable. The test reset empties the cache, so the
 * next getter call parses again.
 */
#include "config/ResolutionConfig.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace {
// This cache is guarded by g_resolutionMutex. The flag below, not a zero size, marks it as filled.
ResolutionConfig g_resolutionConfig;
bool g_resolutionInitialized = false;
std::mutex g_resolutionMutex;

// A side is accepted only when stoi consumed the whole text, so "12px" fails. Empty or
// out-of-range text throws and is reported as false.
bool ParseSide(const std::string& text, int& value) {
  try {
    std::size_t used = 0;
    value = std::stoi(text, &used, 10);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

bool ParseResolutionString(const std::string& text, ResolutionConfig& out, std::string& error) {
  std::size_t sep = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // OR with 0x20 folds 'X' into 'x'. The first x splits the text, so "1920x1080x2" leaves
    // "1080x2" as the height, which ParseSide then refuses.
    if ((static_cast<unsigned char>(text[i]) | 0x20) == 'x') {
      sep = i;
      break;
    }
  }
  if (sep == std::string::npos) {
    error = "Invalid PEXON_RESOLUTION format. Expected WIDTHxHEIGHT.";
    return false;
  }
  const std::string w = text.substr(0, sep);
  const std::string h = text.substr(sep + 1);
  if (w.empty() || h.empty()) {
    error = "Invalid PEXON_RESOLUTION format. Width/height missing.";
    return false;
  }
  int width = 0;
  int height = 0;
  if (!ParseSide(w, width) || !ParseSide(h, height)) {
    error = "Invalid PEXON_RESOLUTION format. Width/height must be integers.";
    return false;
  }
  // Zero or negative sides such as "0x1080" parse as integers but are refused here.
  if (width <= 0 || height <= 0) {
    error = "PEXON_RESOLUTION width/height must be positive integers.";
    return false;
  }
  out.width = width;
  out.height = height;
  return true;
}

bool ParseResolutionEnv(ResolutionConfig& out, std::string& error) {
  const char* value = std::getenv("PEXON_RESOLUTION");
  // An empty value counts as missing.
  if (value == nullptr || *value == '\0') {
    error = "Missing PEXON_RESOLUTION env var. Expected WIDTHxHEIGHT.";
    return false;
  }
  return ParseResolutionString(value, out, error);
}

const ResolutionConfig& GetResolutionConfig() {
  // The lock covers both the first parse and the read, so concurrent first calls parse only once.
  // The returned reference points at the global, which only the test reset rewrites.
  std::lock_guard<std::mutex> lock(g_resolutionMutex);
  if (!g_resolutionInitialized) {
    std::string error;
    if (!ParseResolutionEnv(g_resolutionConfig, error)) {
      std::fprintf(stderr, "[WARN] %s Falling back to %dx%d.\n", error.c_str(), 1920, 1080);
      // A failed parse never writes the output, so without this the cache would keep its
      // zero-sized default.
      g_resolutionConfig = ResolutionConfig{1920, 1080};
    }
    g_resolutionInitialized = true;
  }
  return g_resolutionConfig;
}

std::string GetResolutionString() {
  const auto& r = GetResolutionConfig();
  return std::to_string(r.width) + "x" + std::to_string(r.height);
}

// After this, the next GetResolutionConfig call reads the environment again.
void ResetResolutionConfigCacheForTest() {
  std::lock_guard<std::mutex> lock(g_resolutionMutex);
  g_resolutionConfig = ResolutionConfig{};
  g_resolutionInitialized = false;
}
