#include "search/leaf_cache.hpp"

namespace zem::search {

LeafPtr LeafCache::lookup(uint32_t b) {
  std::lock_guard<std::mutex> lock(mu_);
  ++use_counter_;
  auto it = entries_.find(b);
  if (it == entries_.end()) return nullptr;
  it->second.last_used = use_counter_;
  return it->second.leaf;
}

void LeafCache::insert(uint32_t b, LeafPtr leaf) {
  std::lock_guard<std::mutex> lock(mu_);
  ++use_counter_;
  if (cache_size_ != 0 && !entries_.empty() && entries_.find(b) == entries_.end()) {
    while (!entries_.empty() && entries_.size() >= cache_size_) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      }
      entries_.erase(oldest);
    }
  }
  entries_[b] = Entry{std::move(leaf), use_counter_};
}

size_t LeafCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace zem::search
