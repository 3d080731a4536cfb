// Decoded leaves of a lazy searcher and their bounded LRU cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace zem::search {

// One decoded base batch; immutable once built and shared by atomic reference
// count, so a query keeps using a leaf that the cache has meanwhile evicted.
struct LeafData {
  std::vector<uint32_t> items;   // item index of each row
  std::vector<float> embeddings; // items.size() * dim floats, rows of unit length
};

using LeafPtr = std::shared_ptr<const LeafData>;

// Map from base batch index to a decoded leaf, at most `cache_size` entries
// (0 = unbounded). Every lookup and insertion advances a use counter; an
// entry's last_used is the counter of its latest lookup or insertion, and an
// insertion that finds the cache full evicts least recently used entries
// first. Thread-safe; the lock is held only inside these calls, never while a
// caller reads or decodes a payload.
class LeafCache {
 public:
  explicit LeafCache(size_t cache_size) : cache_size_(cache_size) {}

  // The cached leaf for batch b (refreshing its last_used), or nullptr.
  LeafPtr lookup(uint32_t b);
  // Inserts (or replaces) batch b's leaf, evicting first when full.
  void insert(uint32_t b, LeafPtr leaf);
  size_t size() const;

 private:
  struct Entry {
    LeafPtr leaf;
    uint64_t last_used = 0;
  };
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, Entry> entries_;
  uint64_t use_counter_ = 0;
  size_t cache_size_ = 0;
};

}  // namespace zem::search
