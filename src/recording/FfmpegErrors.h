#pragma once
// FFmpeg's text for one of its error codes.
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace pexon::recording {

inline std::string AvErrorText(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof(buf));
  return buf;
}

}  // namespace pexon::recording
