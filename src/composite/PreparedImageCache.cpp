/*
 * Keeps prepared pictures by key in least-recently-used order, under a byte budget. m_entries
 * holds each picture with its resource and its place in m_recency. m_allocations counts references
 * per OpenCV buffer record, so several keys over one buffer are charged once. The private erase is
 * the only step that releases bytes. Every clear or invalidation bumps m_generation, and
 * unchangedSince compares a preparer's stamp against it.
 */
#include "composite/PreparedImageCache.h"

#include <stdexcept>

namespace pexon::image {

PreparedImageCache::PreparedImageCache(uint64_t budgetBytes) : m_budgetBytes(budgetBytes) {
  // A zero budget throws.
  if (budgetBytes == 0) throw std::invalid_argument("Image cache byte budget must be positive");
}

void PreparedImageCache::insert(const std::string& key, const std::string& resource, const PreparedImage& image) {
  const cv::Mat& pixels = image.pixels;
  // A matrix over memory that OpenCV did not allocate has no buffer record.
  if (key.empty() || resource.empty() || pixels.empty() || pixels.type() != CV_8UC4 || pixels.u == nullptr) {
    throw std::invalid_argument("Image cache requires a resource identity and owned pixels");
  }
  // The old entry of the key is erased first, so its buffer's reference is released before the new
  // one is counted.
  if (auto existing = m_entries.find(key); existing != m_entries.end()) erase(existing);

  const uint64_t bytes = pixels.u->size;
  // An oversized picture is not stored, and any previous entry under the key is already gone.
  if (bytes > m_budgetBytes) return;  // used uncached

  Allocation& allocation = m_allocations[pixels.u];
  // Only the first reference to a buffer adds its bytes: two keys over one 8 MB buffer use 8 MB.
  if (allocation.references++ == 0) {
    allocation.bytes = bytes;
    m_usedBytes += bytes;
  }
  m_recency.push_front(key);
  m_entries.emplace(key, Entry{resource, image, m_recency.begin()});

  // Evicts from the back of m_recency, the least recently used end, until the used bytes fit the
  // budget.
  while (m_usedBytes > m_budgetBytes && !m_recency.empty()) {
    erase(m_entries.find(m_recency.back()));
  }
}

std::optional<PreparedImage> PreparedImageCache::find(const std::string& key) {
  auto it = m_entries.find(key);
  if (it == m_entries.end()) return std::nullopt;
  // splice moves the node to the front without invalidating the list iterators stored in the
  // entries.
  m_recency.splice(m_recency.begin(), m_recency, it->second.position);
  return it->second.image;
}

bool PreparedImageCache::contains(const std::string& key) const { return m_entries.count(key) != 0; }

void PreparedImageCache::erase(std::unordered_map<std::string, Entry>::iterator entry) {
  auto allocation = m_allocations.find(entry->second.image.pixels.u);
  // Bytes are released only when the last entry over that buffer goes.
  if (allocation != m_allocations.end() && --allocation->second.references == 0) {
    m_usedBytes -= allocation->second.bytes;
    m_allocations.erase(allocation);
  }
  m_recency.erase(entry->second.position);
  m_entries.erase(entry);
}

void PreparedImageCache::eraseResource(const std::string& resource) {
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    // The next iterator is taken before erase, because erase invalidates `it`.
    auto next = std::next(it);
    if (it->second.resource == resource) erase(it);
    it = next;
  }
}

void PreparedImageCache::invalidateResource(const std::string& resource) {
  eraseResource(resource);
  // With generation 5, a preparer that read 5 is refused once this makes the generation 6 and
  // records 6 for the resource; a stamp read after it (6) is accepted.
  ++m_generation;
  m_invalidatedAt[resource] = m_generation;
}

void PreparedImageCache::clear() {
  m_entries.clear();
  m_recency.clear();
  m_allocations.clear();
  m_usedBytes = 0;
  ++m_generation;
  // The clear generation refuses every older stamp for every resource, so the per-resource records
  // are no longer needed.
  m_clearGeneration = m_generation;
  m_invalidatedAt.clear();
}

bool PreparedImageCache::unchangedSince(const std::string& resource, uint64_t stamp) const {
  // Stamps read before the last clear are refused for any resource.
  if (stamp < m_clearGeneration) return false;
  auto it = m_invalidatedAt.find(resource);
  return it == m_invalidatedAt.end() || stamp >= it->second;
}

}  // namespace pexon::image
