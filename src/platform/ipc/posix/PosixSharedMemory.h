#pragma once
// One named POSIX shared-memory object with its two named semaphores (frame and resize). The
// creating side owns the names and unlinks them when it closes; other processes open them.
// Objects and semaphores are made for the current user only (mode 0600) and exclusively, so an
// object someone else placed under the name is never used.
#include <semaphore.h>

#include <cstdint>
#include <string>

namespace pexon::ipc {

class PosixSharedMemory {
 public:
  // Appended to the block's name for its semaphores.
  static constexpr const char* kFrameSuffix = "_Frame";
  static constexpr const char* kResizeSuffix = "_Resize";
  // Tags of compact semaphore names ("/pxf_...", "/pxr_...").
  static constexpr const char* kFrameTag = "pxf";
  static constexpr const char* kResizeTag = "pxr";
  // Longest semaphore name used as it is.
  static constexpr size_t kMaxSemaphoreName = 30;

  enum class Access { ReadOnly, ReadWrite };

  PosixSharedMemory() = default;
  ~PosixSharedMemory();
  PosixSharedMemory(const PosixSharedMemory&) = delete;
  PosixSharedMemory& operator=(const PosixSharedMemory&) = delete;

  // "" -> "/unnamed"; a name starting with '/' unchanged; any other name gets '/' in front.
  static std::string NormalizeName(const std::string& name);
  // "/" + tag + "_" + 16 lowercase hex digits of the 64-bit FNV-1a-style hash of `name`.
  static std::string CompactSemaphoreName(const std::string& name, const std::string& tag);
  // base + suffix, compacted when longer than kMaxSemaphoreName characters.
  static std::string NormalizeSemaphoreName(const std::string& base, const std::string& suffix,
                                            const std::string& tag);
  // "512 bytes", "4.0 KB", "1.5 MB".
  static std::string FormatSize(uint64_t bytes);

  // Creates (replacing a stale object of the same name) and maps `size` bytes, zero-filled, and
  // both semaphores with count 0. A mapped block already as large as `size` is kept as it is.
  bool create(const std::string& name, uint64_t size);
  // Opens and maps an existing object (read-only unless asked) and opens its semaphores.
  bool open(const std::string& name, Access access = Access::ReadOnly);
  // Unmaps and closes; the owner unlinks the three names.
  void close();

  void* data() const { return data_; }
  uint64_t size() const { return size_; }
  uint64_t mappedLength() const { return mappedLength_; }
  bool owner() const { return owner_; }
  const std::string& name() const { return name_; }
  const std::string& frameSemaphoreName() const { return frameSemName_; }
  const std::string& resizeSemaphoreName() const { return resizeSemName_; }

  // Posts the frame semaphore; 0 without one, else sem_post's result.
  int signalFrame();
  // True when the frame semaphore could be decremented within `timeoutMs` (below 0 counts as 0).
  bool waitForFrame(int32_t timeoutMs);
  void signalResize();
  // One non-blocking try on the resize semaphore.
  bool checkResizeSignal();

 private:
  void storeNames(const std::string& name);

  int fd_ = -1;
  void* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t mappedLength_ = 0;
  sem_t* frameSem_ = SEM_FAILED;
  sem_t* resizeSem_ = SEM_FAILED;
  bool owner_ = false;
  std::string name_;
  std::string frameSemName_;
  std::string resizeSemName_;
};

}  // namespace pexon::ipc
