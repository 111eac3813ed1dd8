#pragma once
// Shared pieces of the recorder tests: a small output size, a scratch folder, ffprobe and ffmpeg
// run as a user would, and waiting for a condition.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/ResolutionConfig.h"
#include "logging/FfmpegLog.h"

namespace recording_test {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// The recorder reads its size from PEXON_RESOLUTION once per process.
inline void UseSmallResolution() {
  ::setenv("PEXON_RESOLUTION", "320x240", 1);
  ResetResolutionConfigCacheForTest();
  pexon::logging::RouteFfmpegLog();
}

inline std::filesystem::path ScratchDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("pexon-recording-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs a command and returns what it printed on standard output (standard error joined when
// `withStderr`).
inline std::string Run(const std::string& command, bool withStderr = false) {
  const std::string full = command + (withStderr ? " 2>&1" : " 2>/dev/null");
  std::string out;
  if (FILE* pipe = ::popen(full.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

inline nlohmann::json Probe(const std::filesystem::path& file) {
  const std::string text =
      Run("ffprobe -v error -show_format -show_streams -show_packets -of json '" + file.string() + "'");
  return nlohmann::json::parse(text, nullptr, false);
}

// The first decoded video frame as packed RGB bytes.
inline std::vector<unsigned char> FirstFrameRgb(const std::filesystem::path& file) {
  const std::string raw = Run("ffmpeg -v error -i '" + file.string() +
                              "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  return std::vector<unsigned char>(raw.begin(), raw.end());
}

inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace recording_test
