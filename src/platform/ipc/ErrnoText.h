#pragma once
// The system's text for an error number, safe to call from any thread.
#include <cstring>
#include <string>

namespace pexon::ipc {

inline std::string ErrnoText(int err) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in `buffer`.
  return std::string(::strerror_r(err, buffer, sizeof(buffer)));
}

}  // namespace pexon::ipc
