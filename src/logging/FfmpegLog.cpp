/*
 * Routes FFmpeg's warning and error messages into the "video" logger and, on the calling thread,
 * into the innermost live FfmpegLogCapture. Each capture puts itself at the head of a per-thread
 * chain when constructed and restores the previous head when destroyed, so nested captures must
 * end in reverse order of creation. The callback formats every message twice: once with FFmpeg's
 * context prefix for the log line, and once bare for the capture text.
 */
#include "logging/FfmpegLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logging/Log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace pexon::logging {

thread_local FfmpegLogCapture* FfmpegLogCapture::active_ = nullptr;

namespace {
// FFmpeg remembers, per call, whether the next line starts with a context prefix; keep that
// memory per thread across calls.
thread_local int t_printPrefix = 1;
constexpr int kFfmpegWarning = 24;  // AV_LOG_WARNING
constexpr int kFfmpegError = 16;    // AV_LOG_ERROR
}  // namespace

FfmpegLogCapture::FfmpegLogCapture(std::uint64_t maxLength)
    : maxLength_(maxLength), previous_(active_) {
  active_ = this;
}

FfmpegLogCapture::~FfmpegLogCapture() { active_ = previous_; }

void FfmpegLogCapture::Record(int level, const char* message) {
  // Higher FFmpeg levels are less severe, so anything above warning is skipped; with no capture
  // alive on this thread the message is dropped.
  if (message == nullptr || level > kFfmpegWarning || active_ == nullptr || *message == '\0') return;
  FfmpegLogCapture& cap = *active_;
  // A full capture takes nothing more; otherwise the text is appended and then cut, e.g. limit 10,
  // text "abc", message "defghij" gives "abc | defghij" (13 chars), cut to "abc | defg".
  if (cap.text_.size() >= cap.maxLength_) return;
  if (!cap.text_.empty()) cap.text_ += " | ";
  cap.text_ += message;
  if (cap.text_.size() > cap.maxLength_) cap.text_.resize(cap.maxLength_);
}

void FfmpegLogCapture::Callback(void* avcl, int level, const char* fmt, va_list args) {
  if (level > kFfmpegWarning || fmt == nullptr) return;

  char line[512];
  va_list forLine;
  // A va_list can be walked only once, so each formatting pass works on its own copy of the
  // arguments.
  va_copy(forLine, args);
  av_log_format_line2(avcl, level, fmt, forLine, line, sizeof(line), &t_printPrefix);
  va_end(forLine);

  char bare[512];
  va_list forBare;
  va_copy(forBare, args);
  std::vsnprintf(bare, sizeof(bare), fmt, forBare);
  va_end(forBare);

  std::size_t bareLen = std::strlen(bare);
  if (bareLen == 0) return;
  // A message that is only a newline leaves nothing to record and is dropped here.
  if (bare[bareLen - 1] == '\n') bare[--bareLen] = '\0';
  if (bareLen == 0) return;

  std::size_t lineLen = std::strlen(line);
  if (lineLen > 0 && line[lineLen - 1] == '\n') line[lineLen - 1] = '\0';

  // Error and every more severe level (lower numbers) go to the error level; warnings go to warn.
  if (level <= kFfmpegError) {
    PEXON_ERROR("video", "[ffmpeg] {}", line);
  } else {
    PEXON_WARN("video", "[ffmpeg] {}", line);
  }
  Record(level, bare);
}

void RouteFfmpegLog() { av_log_set_callback(&FfmpegLogCapture::Callback); }

}  // namespace pexon::logging
