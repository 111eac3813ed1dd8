#pragma once
#include <string>

// The engine's output size, read once per process from PEXON_RESOLUTION (default 1920x1080).
struct ResolutionConfig {
  int width = 0;
  int height = 0;
};

// "WIDTHxHEIGHT" (x or X). On failure only `error` is written.
bool ParseResolutionString(const std::string& text, ResolutionConfig& out, std::string& error);
bool ParseResolutionEnv(ResolutionConfig& out, std::string& error);

// The process-wide resolution; the first call parses the environment and falls back to
// 1920x1080 with one line on standard error.
const ResolutionConfig& GetResolutionConfig();
std::string GetResolutionString();
void ResetResolutionConfigCacheForTest();
