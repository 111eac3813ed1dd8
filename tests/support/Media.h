// What a user's ffmpeg says of a media file.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>

#include "support/Processes.h"

namespace pexon::test {

// What ffmpeg says while decoding the whole file: nothing when it plays cleanly. Left out: its
// null output's complaint when two frames of a variable frame rate round to one tick of the
// 1/fps clock it writes them with (a recording's frames carry the times they were composed at, so
// a late frame followed by one on time does that; no frame is lost to decoding).
inline std::string DecodeErrors(const std::filesystem::path& file) {
  std::istringstream said(ShellOutput("ffmpeg -nostdin -v repeat+error -i '" + file.string() + "' -f null -"));
  std::string errors;
  for (std::string line; std::getline(said, line);) {
    if (line.rfind("[null @ ", 0) == 0 && line.find("non monotonically increasing dts to muxer") != std::string::npos) {
      continue;
    }
    errors += line + "\n";
  }
  return errors;
}

}  // namespace pexon::test
