// The best-first frontier of the tree searches.
//
// Its order is that of a plain list scanned for its minimum: entries are
// appended at the end; taking one out picks the first entry, in list order,
// whose priority is strictly smaller than that of every entry before it, and
// moves the list's last entry into the vacated position. Scanning costs O(n)
// per step, which makes a query quadratic when a node lists thousands of
// children (a flat tree, or one leaf listed over and over), so the list is
// mirrored by an indexed binary heap keyed by (priority, list position) whose
// position keys follow the swaps: every step is O(log n) and the entries come
// out in exactly the scan's order.
//
// NaN priorities: the scan keeps a NaN it starts from (nothing compares
// smaller) and never picks one later. So the heap ranks NaN entries after
// every number, and a NaN in the first list position is taken before anything
// else.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zem::search {

struct FrontierEntry {
  float priority;
  size_t node;
};

class Frontier {
 public:
  void clear() {
    entries_.clear();
    heap_.clear();
    slot_.clear();
  }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  void push(float priority, size_t node) {
    ++pushes_;
    const size_t pos = entries_.size();
    entries_.push_back({priority, node});
    slot_.push_back(heap_.size());
    heap_.push_back(pos);
    sift_up(heap_.size() - 1);
  }

  // Takes out the entry the linear scan would pick. Must not be empty.
  FrontierEntry take_best() {
    const size_t pos = std::isnan(entries_[0].priority) ? 0 : heap_[0];
    const FrontierEntry out = entries_[pos];
    remove_from_heap(slot_[pos]);
    const size_t last = entries_.size() - 1;
    if (pos != last) {
      // Swap removal: the last entry takes the vacated position, which only
      // lowers its key (same priority, smaller position).
      entries_[pos] = entries_[last];
      const size_t h = slot_[last];
      heap_[h] = pos;
      slot_[pos] = h;
      sift_up(h);
    }
    entries_.pop_back();
    slot_.pop_back();
    return out;
  }

  // Key comparisons made since construction (the work the heap does; tests
  // bound it to show a query is not quadratic in the frontier's size).
  uint64_t comparisons() const { return comparisons_; }
  uint64_t pushes() const { return pushes_; }

 private:
  // Heap order of two list positions.
  bool before(size_t a, size_t b) {
    ++comparisons_;
    const float pa = entries_[a].priority, pb = entries_[b].priority;
    const bool na = std::isnan(pa), nb = std::isnan(pb);
    if (na != nb) return nb;
    if (!na) {
      if (pa < pb) return true;
      if (pb < pa) return false;
    }
    return a < b;
  }

  void place(size_t h, size_t pos) {
    heap_[h] = pos;
    slot_[pos] = h;
  }

  void sift_up(size_t h) {
    const size_t pos = heap_[h];
    while (h > 0) {
      const size_t parent = (h - 1) / 2;
      if (!before(pos, heap_[parent])) break;
      place(h, heap_[parent]);
      h = parent;
    }
    place(h, pos);
  }

  void sift_down(size_t h) {
    const size_t pos = heap_[h];
    const size_t n = heap_.size();
    for (;;) {
      size_t child = 2 * h + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], pos)) break;
      place(h, heap_[child]);
      h = child;
    }
    place(h, pos);
  }

  void remove_from_heap(size_t h) {
    const size_t last = heap_.size() - 1;
    if (h != last) {
      place(h, heap_[last]);
      heap_.pop_back();
      if (h > 0 && before(heap_[h], heap_[(h - 1) / 2])) {
        sift_up(h);
      } else {
        sift_down(h);
      }
    } else {
      heap_.pop_back();
    }
  }

  std::vector<FrontierEntry> entries_;  // in list order
  std::vector<size_t> heap_;            // list positions, heap-ordered
  std::vector<size_t> slot_;            // slot_[pos] = where pos sits in heap_
  uint64_t comparisons_ = 0;
  uint64_t pushes_ = 0;
};

// Frontier work of one search call, summed over its queries.
struct SearchWork {
  uint64_t frontier_pushes = 0;
  uint64_t frontier_comparisons = 0;
};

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
