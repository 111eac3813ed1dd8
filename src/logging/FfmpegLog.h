#pragma once
#include <cstdint>
#include <cstdarg>
#include <string>

namespace pexon::logging {

// Installs FFmpeg's log callback: warnings and errors reach the "video" logger as "[ffmpeg] {}".
void RouteFfmpegLog();

// Collects the FFmpeg messages logged on this thread while it lives, joined with " | " and cut
// at a maximum length. Captures nest per thread.
class FfmpegLogCapture {
 public:
  explicit FfmpegLogCapture(std::uint64_t maxLength);
  ~FfmpegLogCapture();
  FfmpegLogCapture(const FfmpegLogCapture&) = delete;
  FfmpegLogCapture& operator=(const FfmpegLogCapture&) = delete;

  const std::string& Text() const { return text_; }

  // Called by the FFmpeg callback only.
  static void Record(int level, const char* message);

  // The FFmpeg callback itself, exposed for tests (level, format and arguments as FFmpeg gives).
  static void Callback(void* avcl, int level, const char* fmt, va_list args);

 private:
  std::uint64_t maxLength_;
  FfmpegLogCapture* previous_;
  std::string text_;
  static thread_local FfmpegLogCapture* active_;
};

}  // namespace pexon::logging
