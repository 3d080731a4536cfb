// The best-first frontier of the tree searches.
//
// Its order is that of a plain list scanned for its minimum: entries are
// appended at the end; taking one out picks the first entry, in list order,
// whose priority is strictly smaller than that of every entry before it, and
// moves the list's last entry into the vacated position. Scanning costs O(n)
// per step, which makes a query quadratic when a node lists thousands of
// children (a flat tree, or one leaf listed over and over), so the list is
// mirrored by an indexed heap keyed by (priority, list position) whose
// position keys follow the swaps: every step is O(log n) and the entries come
// out in exactly the scan's order.
//
// NaN priorities: the scan keeps a NaN it starts from (nothing compares
// smaller) and never picks one later. So the heap ranks NaN entries after
// every number, and a NaN in the first list position is taken before anything
// else.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
    heap_.push_back({order_key(priority), pos});
    sift_up(heap_.size() - 1);
  }

  // Takes out the entry the linear scan would pick. Must not be empty.
  FrontierEntry take_best() {
    const size_t pos = std::isnan(entries_[0].priority) ? 0 : heap_[0].pos;
    const FrontierEntry out = entries_[pos];
    remove_from_heap(slot_[pos]);
    const size_t last = entries_.size() - 1;
    if (pos != last) {
      // Swap removal: the last entry takes the vacated position, which only
      // lowers its key (same priority, smaller position).
      entries_[pos] = entries_[last];
      const size_t h = slot_[last];
      heap_[h].pos = pos;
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
  // Four children per node: half the levels of a binary heap, and the
  // children of a node share a cache line or two.
  static constexpr size_t kArity = 4;

  struct Item {
    uint32_t key;  // order_key of the priority
    size_t pos;    // list position
  };

  // Priorities as unsigned integers in the order of float comparison: the
  // two zeros equal, every NaN equal and after +infinity.
  static uint32_t order_key(float p) {
    if (std::isnan(p)) return 0xFFFFFFFFu;
    const float q = p + 0.0f;  // -0 becomes +0
    uint32_t u;
    std::memcpy(&u, &q, sizeof u);
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
  }

  bool before(const Item& a, const Item& b) {
    ++comparisons_;
    return a.key != b.key ? a.key < b.key : a.pos < b.pos;
  }

  void place(size_t h, const Item& item) {
    heap_[h] = item;
    slot_[item.pos] = h;
  }

  void sift_up(size_t h) {
    const Item item = heap_[h];
    while (h > 0) {
      const size_t parent = (h - 1) / kArity;
      if (!before(item, heap_[parent])) break;
      place(h, heap_[parent]);
      h = parent;
    }
    place(h, item);
  }

  void sift_down(size_t h) {
    const Item item = heap_[h];
    const size_t n = heap_.size();
    for (;;) {
      const size_t first = kArity * h + 1;
      if (first >= n) break;
      size_t child = first;
      const size_t end = std::min(first + kArity, n);
      for (size_t c = first + 1; c < end; ++c) {
        if (before(heap_[c], heap_[child])) child = c;
      }
      if (!before(heap_[child], item)) break;
      place(h, heap_[child]);
      h = child;
    }
    place(h, item);
  }

  void remove_from_heap(size_t h) {
    const size_t last = heap_.size() - 1;
    if (h == last) {
      heap_.pop_back();
      return;
    }
    place(h, heap_[last]);
    heap_.pop_back();
    if (h > 0 && before(heap_[h], heap_[(h - 1) / kArity])) {
      sift_up(h);
    } else {
      sift_down(h);
    }
  }

  std::vector<FrontierEntry> entries_;  // in list order
  std::vector<Item> heap_;              // heap-ordered by (key, pos)
  std::vector<size_t> slot_;            // slot_[pos] = where pos sits in heap_
  uint64_t comparisons_ = 0;
  uint64_t pushes_ = 0;
};

// Routing cost of a child: the float32 sum, in ascending i starting from +0,
// of abs_proj[i] over the bits i set in `diff` (the hyperplanes on which the
// child's bucket and the query disagree). Only the set bits are visited: a
// node with thousands of children pays for the crossings, not for every bit.
inline float crossing_cost(uint64_t diff, const float* abs_proj) {
  float cost = 0.0f;
  while (diff != 0) {
    cost += abs_proj[__builtin_ctzll(diff)];
    diff &= diff - 1;
  }
  return cost;
}

// Frontier work of one search call, summed over its queries.
struct SearchWork {
  uint64_t frontier_pushes = 0;
  uint64_t frontier_comparisons = 0;
};

// Frontier work summed over the workers of one call.
struct WorkTally {
  std::atomic<uint64_t> pushes{0}, comparisons{0};
  // Adds everything `f` counted (call once per frontier, when its worker ends).
  void add(const Frontier& f) {
    pushes.fetch_add(f.pushes(), std::memory_order_relaxed);
    comparisons.fetch_add(f.comparisons(), std::memory_order_relaxed);
  }
  void store(SearchWork* out) const {
    if (out == nullptr) return;
    out->frontier_pushes = pushes.load();
    out->frontier_comparisons = comparisons.load();
  }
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
