/*
 * Writes the text to the temporary path, forces it to disk with fsync, closes it, and only then
 * renames it over the target. Each failing step stops the sequence, puts the errno text or
 * filesystem message in `error` and deletes the temporary file.
 */
#include "presentation/AtomicReplace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace pexon::presentation {

AtomicWriteResult ReplaceFileAtomically(const fs::path& target, const fs::path& temp, const std::string& text,
                                        std::string& error) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return AtomicWriteResult::OpenFailed;
  }
  const char* data = text.data();
  std::size_t left = text.size();
  bool ok = true;
  // A write may store fewer bytes than asked, so the loop advances by what was written and retries
  // after EINTR.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (!ok) error = std::strerror(errno);
  // A close failure is recorded only when no earlier error was, so the first reason is kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return AtomicWriteResult::WriteFailed;
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    error = ec.message();
    fs::remove(temp, ec);
    return AtomicWriteResult::RenameFailed;
  }
  return AtomicWriteResult::Ok;
}

}  // namespace pexon::presentation
