#pragma once
// The prepared-image cache: prepared pictures by key, bounded by a byte budget counted per distinct
// pixel buffer, evicted least recently used first. It has no lock of its own: its owner calls it
// under the engine lock (exclusive for everything but the read-only queries).
//
// Generations let a preparation that started before a clear or an invalidation be recognised:
// read `generation()` before preparing, and insert only what `unchangedSince` still accepts.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "composite/ImagePreparation.h"

namespace pexon::image {

class PreparedImageCache {
 public:
  // Throws std::invalid_argument for a budget of 0.
  explicit PreparedImageCache(uint64_t budgetBytes);

  // Stores the pixels under `key` (replacing an entry of that key), then evicts the least recently
  // used entries until the budget holds. A picture whose buffer alone exceeds the budget is not
  // stored. Throws std::invalid_argument for an empty key or resource, or pixels that are empty,
  // not 8-bit BGRA or not owning their buffer.
  void insert(const std::string& key, const std::string& resource, const PreparedImage& image);
  // A shallow copy sharing the cached pixels (read only); marks the entry most recently used.
  std::optional<PreparedImage> find(const std::string& key);
  bool contains(const std::string& key) const;
  // Removes every entry of a resource.
  void eraseResource(const std::string& resource);
  // Removes every entry of a resource and refuses pixels of it prepared from an older stamp.
  void invalidateResource(const std::string& resource);
  // Removes everything and refuses pixels prepared from any older stamp.
  void clear();
  // Whether pixels of `resource` prepared after `stamp` was read may still be cached.
  bool unchangedSince(const std::string& resource, uint64_t stamp) const;

  uint64_t budgetBytes() const { return m_budgetBytes; }
  uint64_t usedBytes() const { return m_usedBytes; }
  size_t size() const { return m_entries.size(); }
  uint64_t generation() const { return m_generation; }
  uint64_t clearGeneration() const { return m_clearGeneration; }

 private:
  struct Entry {
    std::string resource;
    PreparedImage image;
    std::list<std::string>::iterator position;
  };
  struct Allocation {
    size_t references = 0;
    uint64_t bytes = 0;
  };

  void erase(std::unordered_map<std::string, Entry>::iterator entry);

  uint64_t m_budgetBytes;
  uint64_t m_usedBytes = 0;
  std::list<std::string> m_recency;  // most recently used first
  std::unordered_map<std::string, Entry> m_entries;
  std::unordered_map<const void*, Allocation> m_allocations;  // by the pixel buffer's record
  uint64_t m_generation = 1;
  uint64_t m_clearGeneration = 1;
  std::unordered_map<std::string, uint64_t> m_invalidatedAt;
};

}  // namespace pexon::image
