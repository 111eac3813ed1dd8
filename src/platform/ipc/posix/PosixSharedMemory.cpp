/*
 * Manages one POSIX shared-memory block together with a frame and a resize semaphore shared
 * between processes. storeNames derives all three names before any create or open. owner_ marks
 * the creating side, and only that side's close unlinks the names. create makes the object and
 * semaphores exclusively and maps it read-write; open maps an existing object for the length fstat
 * reports.
 */
#include "platform/ipc/posix/PosixSharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "logging/Log.h"
#include "platform/ipc/ErrnoText.h"

namespace pexon::ipc {

namespace {
constexpr mode_t kOwnerOnly = 0600;
}  // namespace

PosixSharedMemory::~PosixSharedMemory() { close(); }

std::string PosixSharedMemory::NormalizeName(const std::string& name) {
  if (name.empty()) return "/unnamed";
  if (name.front() == '/') return name;
  return "/" + name;
}

std::string PosixSharedMemory::CompactSemaphoreName(const std::string& name, const std::string& tag) {
  uint64_t hash = 0x14650fb0739d0383ull;
  // Each byte is XORed in and the value multiplied, so the result depends on every byte and its
  // order; the name is always the tag plus 18 characters, 21 for "pxf".
  for (unsigned char b : name) hash = (hash ^ b) * 0x100000001b3ull;
  return fmt::format("/{}_{:016x}", tag, hash);
}

std::string PosixSharedMemory::NormalizeSemaphoreName(const std::string& base, const std::string& suffix,
                                                      const std::string& tag) {
  std::string s = base + suffix;
  // The base already carries its leading '/': "/cam" + "_Frame" is 10 characters and kept, while a
  // 40-character base gives 46 and is replaced by the hash form.
  if (s.size() > kMaxSemaphoreName) return CompactSemaphoreName(s, tag);
  return s;
}

std::string PosixSharedMemory::FormatSize(uint64_t bytes) {
  // Checked from the largest unit down: 512 gives "512 bytes", 1536 gives "1.5 KB", 3145728 gives
  // "3.0 MB".
  if (bytes >= 1048576) return fmt::format("{:.1f} MB", double(bytes) / 1048576.0);
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  return fmt::format("{:.1f} KB", double(bytes) / 1024.0);
}

void PosixSharedMemory::storeNames(const std::string& name) {
  name_ = NormalizeName(name);
  frameSemName_ = NormalizeSemaphoreName(name_, kFrameSuffix, kFrameTag);
  resizeSemName_ = NormalizeSemaphoreName(name_, kResizeSuffix, kResizeTag);
}

bool PosixSharedMemory::create(const std::string& name, uint64_t size) {
  // Only the size is compared: a block mapped at least as large stays under its current names
  // whatever `name` says.
  if (data_ != nullptr && size_ >= size) return true;
  close();
  storeNames(name);

  // A stale object of ours goes; the new one is made exclusively, so an object another user
  // placed under the name in between is refused instead of used.
  ::shm_unlink(name_.c_str());
  fd_ = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly);
  if (fd_ < 0) {
    PEXON_ERROR("general", "shm_open create failed: {}", ErrnoText(errno));
    return false;
  }
  ::fchmod(fd_, kOwnerOnly);  // whatever the file-creation mask says
  // A new object starts with length 0; ftruncate gives it `size` zero bytes, and on failure the
  // object is unlinked so no empty one stays under the name.
  if (::ftruncate(fd_, off_t(size)) != 0) {
    PEXON_ERROR("general", "ftruncate failed: {}", ErrnoText(errno));
    ::close(fd_);
    fd_ = -1;
    ::shm_unlink(name_.c_str());
    return false;
  }
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mapping == MAP_FAILED) {
    PEXON_ERROR("general", "mmap failed: {}", ErrnoText(errno));
    data_ = nullptr;
    ::close(fd_);
    fd_ = -1;
    ::shm_unlink(name_.c_str());
    return false;
  }
  data_ = mapping;
  size_ = size;
  mappedLength_ = size;
  // owner_ is set before the semaphores are made, so the close() on their failure also unlinks the
  // object.
  owner_ = true;

  ::sem_unlink(frameSemName_.c_str());
  ::sem_unlink(resizeSemName_.c_str());
  frameSem_ = ::sem_open(frameSemName_.c_str(), O_CREAT | O_EXCL, kOwnerOnly, 0);
  // The resize semaphore is tried only when the frame one exists, so the errno logged below comes
  // from the call that failed.
  if (frameSem_ != SEM_FAILED) resizeSem_ = ::sem_open(resizeSemName_.c_str(), O_CREAT | O_EXCL, kOwnerOnly, 0);
  if (frameSem_ == SEM_FAILED || resizeSem_ == SEM_FAILED) {
    PEXON_ERROR("general", "sem_open failed: {}", ErrnoText(errno));
    close();
    return false;
  }
  PEXON_INFO("general", "  POSIX SHM ready: {} ({})", name, FormatSize(size));
  return true;
}

bool PosixSharedMemory::open(const std::string& name, Access access) {
  close();
  storeNames(name);
  const bool writable = access == Access::ReadWrite;
  fd_ = ::shm_open(name_.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
  if (fd_ < 0) {
    PEXON_ERROR("general", "shm_open open failed: {}", ErrnoText(errno));
    return false;
  }
  struct stat st{};
  if (::fstat(fd_, &st) != 0) {
    PEXON_ERROR("general", "fstat failed: {}", ErrnoText(errno));
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  mappedLength_ = uint64_t(st.st_size);
  // A zero-length object is refused before mmap and reported as EINVAL.
  void* mapping = mappedLength_ == 0 ? MAP_FAILED
                                     : ::mmap(nullptr, mappedLength_, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                                              MAP_SHARED, fd_, 0);
  if (mapping == MAP_FAILED) {
    PEXON_ERROR("general", "mmap (open) failed: {}", ErrnoText(mappedLength_ == 0 ? EINVAL : errno));
    data_ = nullptr;
    mappedLength_ = 0;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  data_ = mapping;
  owner_ = false;
  // Missing semaphores leave SEM_FAILED without failing open; signalFrame, waitForFrame and the
  // resize calls then do nothing or report false.
  frameSem_ = ::sem_open(frameSemName_.c_str(), 0);
  resizeSem_ = ::sem_open(resizeSemName_.c_str(), 0);
  return true;
}

void PosixSharedMemory::close() {
  if (data_ != nullptr && data_ != MAP_FAILED) ::munmap(data_, mappedLength_);
  data_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (frameSem_ != SEM_FAILED) ::sem_close(frameSem_);
  if (resizeSem_ != SEM_FAILED) ::sem_close(resizeSem_);
  frameSem_ = SEM_FAILED;
  resizeSem_ = SEM_FAILED;
  // Openers only drop their handles; a second call does nothing more, since every handle is
  // already reset.
  if (owner_) {
    if (!name_.empty()) ::shm_unlink(name_.c_str());
    if (!frameSemName_.empty()) ::sem_unlink(frameSemName_.c_str());
    if (!resizeSemName_.empty()) ::sem_unlink(resizeSemName_.c_str());
  }
  owner_ = false;
  size_ = 0;
  mappedLength_ = 0;
}

int PosixSharedMemory::signalFrame() {
  if (frameSem_ == SEM_FAILED) return 0;
  return ::sem_post(frameSem_);
}

bool PosixSharedMemory::waitForFrame(int32_t timeoutMs) {
  if (frameSem_ == SEM_FAILED) return false;
  // The semaphore is polled every millisecond instead of blocking: 0 gives one try, and 5 gives
  // about five more tries a millisecond apart before false.
  if (timeoutMs < 0) timeoutMs = 0;
  const auto start = std::chrono::steady_clock::now();
  if (::sem_trywait(frameSem_) == 0) return true;
  while (true) {
    if (std::chrono::steady_clock::now() >= start + std::chrono::milliseconds(timeoutMs)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (::sem_trywait(frameSem_) == 0) return true;
  }
}

void PosixSharedMemory::signalResize() {
  if (resizeSem_ != SEM_FAILED) ::sem_post(resizeSem_);
}

bool PosixSharedMemory::checkResizeSignal() {
  if (resizeSem_ == SEM_FAILED) return false;
  // Each true consumes one post, so one signalResize is seen once.
  return ::sem_trywait(resizeSem_) == 0;
}

}  // namespace pexon::ipc
