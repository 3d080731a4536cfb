// The best-first frontier of the tree searches: a plain list of
// (priority, node) entries scanned linearly for its minimum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zem::search {

struct FrontierEntry {
  float priority;
  size_t node;
};

// Takes out the entry with the smallest priority: the first entry, in list
// order, that is strictly smaller than every entry before it wins (so NaN
// priorities are never preferred over the entry kept so far). The list's last
// entry moves into the vacated position. frontier must not be empty.
inline FrontierEntry take_best(std::vector<FrontierEntry>& frontier) {
  size_t best = 0;
  float best_p = frontier[0].priority;
  for (size_t i = 1; i < frontier.size(); ++i) {
    if (frontier[i].priority < best_p) {
      best = i;
      best_p = frontier[i].priority;
    }
  }
  FrontierEntry out = frontier[best];
  frontier[best] = frontier.back();
  frontier.pop_back();
  return out;
}

// Marks nodes taken from the frontier, so that a malformed graph (a cycle, a
// node listed under two parents) never expands a node twice. Reused across
// queries: reset() clears only the marks set since the last reset.
class ExpandedSet {
 public:
  explicit ExpandedSet(size_t n_nodes) : mark_(n_nodes, 0) {}
  // Returns false when `node` was already marked.
  bool insert(size_t node) {
    if (mark_[node]) return false;
    mark_[node] = 1;
    touched_.push_back(node);
    return true;
  }
  void reset() {
    for (size_t n : touched_) mark_[n] = 0;
    touched_.clear();
  }

 private:
  std::vector<uint8_t> mark_;
  std::vector<size_t> touched_;
};

}  // namespace zem::search
