// Search over a corpus file: opening (eager or lazy), leaf loading and the
// tree-routed batch search.
//
// Eager: every base batch is decoded at open into one n x dim matrix of unit
// rows indexed by item. Lazy: leaves are decoded on first use into a bounded
// LRU cache. Queries descend the file's LSH tree best-first and score the
// items of the probed leaves by cosine similarity. The tree comes from the
// file unverified; every node index, hyperplane block and bit count is checked
// before use, and a node is never expanded twice (cycles terminate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "format/zem_file.hpp"
#include "search/frontier.hpp"
#include "search/leaf_cache.hpp"
#include "status.hpp"

namespace zem::search {

// A zero-filled array from calloc: pages never written cost no memory, so a
// corpus whose items are sparse in [0, n) (or a footer claiming a huge n)
// does not commit n * dim floats up front.
template <class T>
class ZeroedArray {
 public:
  // False when the memory cannot be reserved (or count * sizeof(T) overflows).
  bool allocate(size_t count) {
    if (count > (size_t{1} << 62) / sizeof(T)) return false;
    data_.reset(static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T))));
    return data_ != nullptr;
  }
  T* data() const { return data_.get(); }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
};

struct Searcher {
  format::ZemFile file;
  // Eager mode. The unit rows of every base batch, batch after batch, so
  // that a leaf is scored from one contiguous block: base batch b's row j is
  // row base_offsets[b] + j of `corpus` (corpus_rows rows of dim floats).
  // An item stored in several batches gets, in every place, the row stored
  // last (the row an item-indexed matrix would end up with); rows of items
  // not below n are kept but never scored.
  ZeroedArray<float> corpus;
  size_t corpus_rows = 0;
  std::vector<size_t> base_offsets;
  std::vector<std::vector<uint32_t>> base_items;  // item_index column of each base batch
  size_t dim = 0;
  size_t n = 0;
  bool lazy = false;
  std::unique_ptr<LeafCache> cache;
  // Problems of individual nodes, found at open and reported when a query
  // expands that node (node index -> message).
  std::unordered_map<size_t, std::string> node_faults;
};

// Opens `path`. Errors carry the final ValueError text:
//   "ZemFile::open: <why>"
//   "read_base_batch(<b>): <why>"     (eager)
//   the decoder's messages             (eager, see leaf_decode.hpp)
//   "batch descriptors overlap: ..."   (eager: the readable base descriptors
//                                      claim more bytes than the file holds)
Status open_searcher(const std::string& path, bool lazy, size_t cache_size, Searcher& out);

// Lazy mode: the decoded leaf of base batch b (b < number of base batches),
// from the cache or read and decoded now. Errors: the read's status, or
// kUndecodable with the decoder's message.
Status get_leaf(const Searcher& s, uint32_t b, LeafPtr& out);

struct SearchParams {
  size_t k = 10;
  size_t nprobe = 256;
  bool adaptive = false;
  float margin_lo = 0.01f;
  float margin_hi = 0.1f;
  size_t min_probes = 1;
  size_t max_probes = 5;
};

// Per-query routing statistics, nq entries each.
struct RoutingStats {
  std::vector<uint32_t> leaves_probed;
  std::vector<uint32_t> candidates_scored;
  std::vector<float> min_margin;
  std::vector<uint32_t> effective_nprobe;
};

// Adaptive budget from the primary-path margin w (float32 interpolation,
// rounded half away from zero, at least 1, saturating).
size_t resolve_budget(float w, const SearchParams& p);

// queries: nq * s.dim floats, row-major. ids / scores: nq * k outputs (k >= 1).
// stats: nullptr, or filled with nq entries per array. Queries run on the
// worker pool; the first failing query's message is returned. A batch of
// several queries is scored leaf by leaf (leaf_groups.hpp), one query on its
// own; the results are the same (the environment variable
// ZEM_SEARCH_SCAN=per_query, read once, scores batches query by query too, for
// comparisons). work: nullptr, or the frontier work done.
Status search_batch(const Searcher& s, const float* queries, size_t nq, const SearchParams& p,
                    int64_t* ids, float* scores, RoutingStats* stats,
                    SearchWork* work = nullptr);

}  // namespace zem::search
