/*
 * Warms the operating system's file cache by reading and discarding a file's head and tail. A
 * cache wraps that read, keyed by path, and skips files read recently that are still unchanged.
 * Each Prefetch call holds a ReadLease for its whole run, which counts the path in activeReads_
 * under the shared mutex. The lease's destructor lowers the count and wakes WaitForFiles, which
 * blocks until no counted path matches its predicate. The prefetch routine and clock are injected
 * and default to PrefetchFile and steady_clock.
 */
#include "util/FilePrefetch.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "logging/Log.h"

namespace pexon {

bool PrefetchFile(const std::string& path, std::uint64_t headBytes, std::uint64_t tailBytes,
                  const std::function<bool()>& shouldContinue) {
  if (shouldContinue && !shouldContinue()) return false;

  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) {
    PEXON_WARN("preload", "Could not prefetch file: {}", path);
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    PEXON_WARN("preload", "Could not prefetch file: {}", path);
    return false;
  }

  // Clamping tailStart to headEnd keeps the ranges apart. With head 8 MiB and tail 4 MiB: a 20 MiB
  // file reads 0–8 and 16–20; a 10 MiB file reads 0–8 and 8–10; a 3 MiB file reads 0–3 and an
  // empty tail.
  const std::uint64_t headEnd = std::min(size, headBytes);
  const std::uint64_t tailStart = std::max(headEnd, size > tailBytes ? size - tailBytes : 0);

  std::vector<char> buffer(kPrefetchChunkBytes, 0);
  enum class Outcome { Done, Cancelled, Failed };
  auto readRange = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t offset = from; offset < to; offset += kPrefetchChunkBytes) {
      // Checked before each chunk, so a cancellation takes effect within one chunk's read.
      if (shouldContinue && !shouldContinue()) return Outcome::Cancelled;
      const auto count = static_cast<std::streamsize>(std::min(kPrefetchChunkBytes, to - offset));
      in.clear();
      in.seekg(static_cast<std::streamoff>(offset));
      in.read(buffer.data(), count);
      // A short read also counts as failure, for instance when the file shrank after its size was
      // taken.
      if (!in || in.gcount() != count) return Outcome::Failed;
    }
    return Outcome::Done;
  };

  for (const auto& [from, to] :
       {std::pair{std::uint64_t{0}, headEnd}, std::pair{tailStart, size}}) {
    const Outcome outcome = readRange(from, to);
    if (outcome == Outcome::Cancelled) return false;
    if (outcome == Outcome::Failed) {
      PEXON_WARN("preload", "Could not prefetch file: {}", path);
      return false;
    }
  }
  return true;
}

}  // namespace pexon

FilePrefetchCache::ReadLease::ReadLease(FilePrefetchCache& cache, std::string path)
    : cache_(&cache), path_(std::move(path)) {
  std::lock_guard lock(cache_->mutex_);
  // operator[] creates a zero count for a new path, so several leases on one path stack up.
  ++cache_->activeReads_[path_];
}

FilePrefetchCache::ReadLease::~ReadLease() {
  // Notified under the lock: a waiter that returns may destroy the cache right after.
  std::lock_guard lock(cache_->mutex_);
  auto it = cache_->activeReads_.find(path_);
  // The entry is erased at zero, so activeReads_ holds only paths with live leases.
  if (it != cache_->activeReads_.end() && --it->second == 0) cache_->activeReads_.erase(it);
  cache_->leaseEnded_.notify_all();
}

FilePrefetchCache::FilePrefetchCache(PrefetchFunction prefetch, ClockFunction clock)
    : prefetch_(std::move(prefetch)), clock_(std::move(clock)) {}

bool FilePrefetchCache::Prefetch(const std::string& path, const ContinueCheck& shouldContinue) {
  // Taken first, so a WaitForFiles caller treats this path as busy for the whole call, the stat
  // calls and a cache hit included.
  ReadLease lease(*this, path);
  if (shouldContinue && !shouldContinue()) return false;

  std::error_code sizeError;
  std::error_code timeError;
  const std::uint64_t size = std::filesystem::file_size(path, sizeError);
  const auto writeTime = std::filesystem::last_write_time(path, timeError);
  // Without a size and write time there is no cache key, so the file is read unconditionally and
  // nothing is recorded.
  if (sizeError || timeError) return prefetch_(path, kHeadBytes, kTailBytes, shouldContinue);

  {
    std::lock_guard lock(mutex_);
    auto it = recent_.find(path);
    // A hit needs the same size, the same write time and an age under kFreshFor. A file prefetched
    // 200 s ago is read again.
    if (it != recent_.end() && it->second.size == size && it->second.writeTime == writeTime &&
        clock_() - it->second.prefetchedAt < kFreshFor) {
      return true;
    }
  }

  // The mutex is not held during the read, so two concurrent calls for one path may both read it.
  if (!prefetch_(path, kHeadBytes, kTailBytes, shouldContinue)) return false;

  std::lock_guard lock(mutex_);
  // The whole map is dropped rather than one entry evicted, which caps it at kMaxRecent entries.
  if (recent_.size() >= kMaxRecent) recent_.clear();
  // The time is taken after the read, so freshness counts from completion.
  recent_[path] = Recent{size, writeTime, clock_()};
  return true;
}

void FilePrefetchCache::WaitForFiles(const PathPredicate& matches) {
  std::unique_lock lock(mutex_);
  leaseEnded_.wait(lock, [&] {
    for (const auto& [path, count] : activeReads_) {
      // An empty predicate matches every path, so any live lease keeps the wait going; the
      // condition is rechecked after each notify.
      if (!matches || matches(path)) return false;
    }
    return true;
  });
}
