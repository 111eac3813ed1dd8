#pragma once
#include <filesystem>
#include <optional>

namespace pexon::platform {

namespace lock {
// Opens (creating, mode 0644) and takes an exclusive non-blocking flock on the file.
// Returns the descriptor, or -1 when another process holds the lock.
// Throws std::runtime_error ("could not open ..." / "could not lock ...") on other failures.
long TryTake(const std::filesystem::path& path);
// Closes the descriptor, which drops the lock; returns close()'s result.
int Release(long fd);
}  // namespace lock

// Owns one locked file for as long as it lives. The operating system drops the lock when the
// process ends, also after a crash.
class InstanceLock {
 public:
  // Takes the lock, retrying every 100 ms until `timeoutMs` has passed (one attempt for 0).
  static std::optional<InstanceLock> Acquire(const std::filesystem::path& path, long timeoutMs);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(long fd) : fd_(fd) {}
  long fd_ = -1;
};

}  // namespace pexon::platform
