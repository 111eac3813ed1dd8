#pragma once
// Reading the beginning and the end of a media file ahead of time, so the operating system's
// file cache holds them when a decoder opens the file; a small cache of recent prefetches; and
// read leases that let other code wait until no prefetch touches a file.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pexon {

inline constexpr std::uint64_t kPrefetchChunkBytes = 65'536;

// Reads the first `headBytes` and the last `tailBytes` of the file (never the same byte twice)
// and discards them. `shouldContinue`, when set, is asked before every 64 KiB chunk; false
// abandons the prefetch. Returns true when both ranges were read.
bool PrefetchFile(const std::string& path, std::uint64_t headBytes, std::uint64_t tailBytes,
                  const std::function<bool()>& shouldContinue);

}  // namespace pexon

class FilePrefetchCache {
 public:
  using ContinueCheck = std::function<bool()>;
  using PrefetchFunction = std::function<bool(const std::string& path, std::uint64_t headBytes,
                                              std::uint64_t tailBytes, const ContinueCheck&)>;
  using ClockFunction = std::function<std::chrono::steady_clock::time_point()>;
  using PathPredicate = std::function<bool(const std::string& path)>;

  static constexpr std::uint64_t kHeadBytes = 8ull * 1024 * 1024;
  static constexpr std::uint64_t kTailBytes = 4ull * 1024 * 1024;
  // An unchanged file prefetched less than this long ago is not read again.
  static constexpr std::chrono::seconds kFreshFor{180};
  // The recent map is emptied whole when it holds this many entries.
  static constexpr std::size_t kMaxRecent = 512;

  // Counts as an active read of its path for its lifetime.
  class ReadLease {
   public:
    ReadLease(FilePrefetchCache& cache, std::string path);
    ~ReadLease();
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

   private:
    FilePrefetchCache* cache_;
    std::string path_;
  };

  explicit FilePrefetchCache(PrefetchFunction prefetch = &pexon::PrefetchFile,
                             ClockFunction clock = &std::chrono::steady_clock::now);

  // True when the file was prefetched now or recently enough; false when cancelled or failed.
  bool Prefetch(const std::string& path, const ContinueCheck& shouldContinue = {});

  // Returns once no active read's path matches `matches` (an empty predicate matches every
  // path). Must not be called while holding a lease on a matching path.
  void WaitForFiles(const PathPredicate& matches);

 private:
  struct Recent {
    std::uint64_t size = 0;
    std::filesystem::file_time_type writeTime{};
    std::chrono::steady_clock::time_point prefetchedAt{};
  };

  const PrefetchFunction prefetch_;
  const ClockFunction clock_;
  std::mutex mutex_;
  std::condition_variable leaseEnded_;
  std::unordered_map<std::string, Recent> recent_;
  std::unordered_map<std::string, std::uint64_t> activeReads_;
};
