// Per-thread working memory of the parallel community phases.
//
// The pool does not say which thread runs a chunk, so each chunk borrows a
// scratch object from a small pool and gives it back clean; at most one
// object per running thread is ever created. What a chunk computes never
// depends on which object it got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zem {

// Weight sums per community label in first-met order, with a dense
// label -> slot table (one entry per possible label) so that adding is O(1)
// whatever the degree; clear() resets only the slots it used. The sums live
// in arrays sized up front by fit() (the most distinct labels one gathering
// can meet), so add() never allocates and the scan loops that call it keep
// their running sums in registers.
class NeighborAccumulator {
 public:
  explicit NeighborAccumulator(size_t labels) : slot_(labels, kNone) {}
  void fit(size_t capacity) {
    if (labels_.size() < capacity) {
      labels_.resize(capacity);
      weights_.resize(capacity);
    }
  }
  // Without branches: on rows of shuffled neighbours whether a label was
  // met before is a coin toss the branch predictor keeps losing. A fresh
  // slot takes `w` itself, as a branch would store it.
  void add(uint32_t label, double w) {
    const uint32_t s = slot_[label];
    const bool fresh = s == kNone;
    const uint32_t at = fresh ? size_ : s;
    const double sum = weights_[at] + w;
    weights_[at] = fresh ? w : sum;
    labels_[at] = label;
    slot_[label] = at;
    size_ += fresh ? 1u : 0u;
  }
  size_t size() const { return size_; }
  // The sum gathered for `label` so far (0 when it was not met).
  double sum_of(uint32_t label) const {
    const uint32_t s = slot_[label];
    return s == kNone ? 0.0 : weights_[s];
  }
  uint32_t label(size_t s) const { return labels_[s]; }
  double weight(size_t s) const { return weights_[s]; }
  void clear() {
    for (uint32_t s = 0; s < size_; ++s) slot_[labels_[s]] = kNone;
    size_ = 0;
  }

 private:
  static constexpr uint32_t kNone = 0xffffffffu;
  std::vector<uint32_t> slot_;
  std::vector<uint32_t> labels_;
  std::vector<double> weights_;
  uint32_t size_ = 0;
};

template <class T>
class ScratchPool {
 public:
  explicit ScratchPool(size_t labels) : labels_(labels) {}

  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<T> item) : pool_(pool), item_(std::move(item)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(item_)); }
    T* operator->() { return item_.get(); }
    T& operator*() { return *item_; }

   private:
    ScratchPool& pool_;
    std::unique_ptr<T> item_;
  };

  Lease take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<T> item = std::move(free_.back());
        free_.pop_back();
        return Lease(*this, std::move(item));
      }
    }
    return Lease(*this, std::make_unique<T>(labels_));
  }

 private:
  void give_back(std::unique_ptr<T> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(item));
  }

  size_t labels_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> free_;
};

// The accumulators of one multilevel run: made for the node count of its
// input graph, which bounds the labels of every coarser level, and reused by
// every phase of every level (filling a slot table costs as much as a pass).
using AccumulatorPool = ScratchPool<NeighborAccumulator>;

}  // namespace zem
