/*
 * Enforces a single running instance by holding an exclusive flock on a file for as long as an
 * InstanceLock lives. Acquire polls TryTake until it gets a descriptor or its deadline passes. The
 * move operations and the destructor make sure that exactly one object closes each descriptor.
 */
#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace pexon::platform {

namespace lock {
long TryTake(const std::filesystem::path& path) {
  // O_CLOEXEC keeps programs started through exec from inheriting the descriptor, which would
  // otherwise keep the lock held after this process ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    throw std::runtime_error("could not open " + path.string() + ": " + std::strerror(err));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return -1;
  throw std::runtime_error("could not lock " + path.string() + ": " + std::strerror(err));
}

int Release(long fd) { return ::close(static_cast<int>(fd)); }
}  // namespace lock

std::optional<InstanceLock> InstanceLock::Acquire(const std::filesystem::path& path, long timeoutMs) {
  // Missing parent folders are created first; a failure there throws out of Acquire.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const long fd = lock::TryTake(path);
    if (fd >= 0) return InstanceLock(fd);
    // The deadline is checked only after an attempt, so a zero or negative timeout still tries
    // once; with 250 ms, attempts run at about 0, 100, 200 and 300 ms before nullopt is returned.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Drops the lock this object held before taking the other's descriptor, and leaves other at -1
    // so that its destructor does nothing.
    if (fd_ != -1) lock::Release(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ != -1) lock::Release(fd_);
}

}  // namespace pexon::platform
