#include "platform/crash/Outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace pexon::crash {
namespace {

constexpr const char* kExtension = ".envelope";

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool Outbox::Open() {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (!std::filesystem::is_directory(folder_, ec)) return false;
  ::chmod(folder_.c_str(), 0700);
  return ::access(folder_.c_str(), W_OK | X_OK) == 0;
}

std::optional<std::filesystem::path> Outbox::Store(const std::string& eventId, const std::string& bytes) {
  const std::filesystem::path final = folder_ / (eventId + kExtension);
  const std::filesystem::path temp = folder_ / (eventId + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  const bool written = WriteAll(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), final.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  return final;
}

std::vector<std::filesystem::path> Outbox::Pending() {
  struct Entry {
    std::filesystem::file_time_type time;
    std::filesystem::path path;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.extension() != kExtension || !it->is_regular_file(ec)) continue;
    entries.push_back({it->last_write_time(ec), path});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  while (entries.size() > kMaxEnvelopes) {
    std::filesystem::remove(entries.front().path, ec);
    entries.erase(entries.begin());
  }
  std::vector<std::filesystem::path> result;
  result.reserve(entries.size());
  for (auto& e : entries) result.push_back(std::move(e.path));
  return result;
}

std::optional<Outbox::Claimed> Outbox::Claim(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Claimed claimed;
  claimed.fd = fd;
  struct stat opened {}, current {};
  // Another process may hold it, or may have sent and removed it after we opened it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &opened) != 0 || ::stat(file.c_str(), &current) != 0 ||
      opened.st_ino != current.st_ino || opened.st_dev != current.st_dev) {
    Release(claimed);
    return std::nullopt;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Release(claimed);
      return std::nullopt;
    }
    if (n == 0) break;
    claimed.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return claimed;
}

void Outbox::Remove(const std::filesystem::path& file, Claimed& claimed) {
  ::unlink(file.c_str());
  Release(claimed);
}

void Outbox::Release(Claimed& claimed) {
  if (claimed.fd >= 0) ::close(claimed.fd);
  claimed.fd = -1;
}

}  // namespace pexon::crash
