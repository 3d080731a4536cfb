#include "search/searcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "compute/pool.hpp"
#include "search/kernels.hpp"
#include "search/leaf_decode.hpp"
#include "search/leaf_groups.hpp"
#include "search/query_route.hpp"

namespace zem::search {

namespace {

// Problems that make expanding a node read out of range.
void find_node_faults(const LshTree& tree, size_t dim,
                      std::unordered_map<size_t, std::string>& faults) {
  const size_t count = tree.nodes.size();
  for (size_t v = 0; v < count; ++v) {
    const TreeNode& node = tree.nodes[v];
    if (node.children.empty() || !node.hyperplanes) continue;  // leaf, or dropped unexpanded
    if (node.num_bits > 64) {
      faults[v] = "malformed tree: node " + std::to_string(v) + " has num_bits " +
                  std::to_string(node.num_bits) + ", above 64";
      continue;
    }
    size_t need = size_t{node.num_bits} * dim;
    if (node.hyperplanes->size() < need) {
      faults[v] = "malformed tree: node " + std::to_string(v) + " has " +
                  std::to_string(node.hyperplanes->size()) + " hyperplane values, needs num_bits " +
                  std::to_string(node.num_bits) + " x dim " + std::to_string(dim);
      continue;
    }
    for (const auto& [bucket, child] : node.bucket_ids_to_children) {
      if (child >= count) {
        faults[v] = "malformed tree: node " + std::to_string(v) + " has child " +
                    std::to_string(child) + ", but the tree has " + std::to_string(count) +
                    " nodes";
        break;
      }
    }
  }
}

struct DecodedBatch {
  Status status;
  bool read_failed = false;  // the payload could not be read (not decoded)
  std::vector<uint32_t> items;
  std::vector<float> embeddings;
};

// Reads, decodes and normalises base batch b; the status carries the final
// error text of an eager open.
DecodedBatch load_batch(const format::ZemFile& file, size_t b, size_t dim, bool prefix_read) {
  DecodedBatch out;
  auto payload = format::read_base_batch(file, b);
  if (!payload.ok()) {
    out.read_failed = true;
    out.status = Status::error(prefix_read ? "read_base_batch(" + std::to_string(b) + "): " +
                                                 payload.message()
                                           : payload.message());
    return out;
  }
  const std::vector<uint8_t>& bytes = payload.value();
  out.status = decode_contiguous(bytes.data(), bytes.size(), dim, out.items, out.embeddings);
  if (out.status.ok()) normalize_rows(out.embeddings.data(), out.items.size(), dim);
  return out;
}

// Grows `a` (holding `used` of `cap` floats) to at least `need` floats.
bool grow(ZeroedArray<float>& a, size_t used, size_t& cap, size_t need) {
  if (need <= cap) return true;
  size_t new_cap = std::max(need, cap > (size_t{1} << 60) ? need : 2 * cap);
  ZeroedArray<float> bigger;
  if (!bigger.allocate(new_cap)) return false;
  if (used > 0) std::memcpy(bigger.data(), a.data(), used * sizeof(float));
  a = std::move(bigger);
  cap = new_cap;
  return true;
}

Status load_eager(Searcher& s) {
  // Refuses a footer whose base descriptors claim more bytes than the file
  // holds: decoding them would make the matrix a multiple of the file.
  zem::Status fits = format::check_descriptors_fit(s.file.path, {&s.file.batches});
  if (!fits.ok()) return Status::error(fits.message);
  const size_t num_batches = s.file.batches.size();
  const size_t dim = s.dim;
  s.base_items.resize(num_batches);
  s.base_offsets.assign(num_batches, 0);
  auto too_big = [&] {
    return Status::error("cannot allocate the corpus matrix of " + std::to_string(s.n) +
                         " items x " + std::to_string(dim) + " values");
  };
  // winner[i] = 1 + the corpus row of the copy of item i stored last.
  ZeroedArray<uint64_t> winner;
  if (!winner.allocate(s.n)) return too_big();
  // The descriptors' row counts size the matrix up front; they are only a
  // hint (it grows when the batches hold more rows).
  size_t hint = 0;
  for (const auto& d : s.file.batches) hint += d.num_rows;
  size_t cap = 0;
  if (hint > 0 && hint <= (size_t{1} << 40) / std::max<size_t>(dim, 1)) {
    if (s.corpus.allocate(hint * dim)) cap = hint * dim;
  }
  if (cap == 0 && !s.corpus.allocate(0)) return too_big();
  // Batches are decoded a window at a time in parallel, then copied into
  // their places in parallel (one writer per row).
  bool duplicates = false;
  size_t total = 0;
  const size_t window = std::max<size_t>(8, 4 * compute::num_threads());
  for (size_t start = 0; start < num_batches; start += window) {
    const size_t len = std::min(window, num_batches - start);
    std::vector<DecodedBatch> decoded = compute::parallel_map<DecodedBatch>(
        len, [&](size_t i) { return load_batch(s.file, start + i, dim, true); }, 1);
    size_t row = total;
    for (size_t i = 0; i < len; ++i) {
      const DecodedBatch& d = decoded[i];
      if (!d.status.ok()) return d.status;
      s.base_offsets[start + i] = row;
      for (uint32_t item : d.items) {
        if (item < s.n) {
          duplicates |= winner.data()[item] != 0;
          winner.data()[item] = row + 1;
        }
        ++row;
      }
    }
    size_t need = 0;
    if (__builtin_mul_overflow(row, dim, &need) || !grow(s.corpus, total * dim, cap, need)) {
      return too_big();
    }
    compute::parallel_for_each(len, [&](size_t i) {
      const DecodedBatch& d = decoded[i];
      if (!d.embeddings.empty()) {
        std::memcpy(s.corpus.data() + s.base_offsets[start + i] * dim, d.embeddings.data(),
                    d.embeddings.size() * sizeof(float));
      }
    }, 1);
    for (size_t i = 0; i < len; ++i) s.base_items[start + i] = std::move(decoded[i].items);
    total = row;
  }
  s.corpus_rows = total;
  if (duplicates && dim > 0) {
    // Earlier copies of a repeated item take the row stored last. Winning
    // rows are never written here, so the tasks only read what they share.
    compute::parallel_for_each(num_batches, [&](size_t b) {
      const auto& items = s.base_items[b];
      for (size_t j = 0; j < items.size(); ++j) {
        const size_t row = s.base_offsets[b] + j;
        if (items[j] >= s.n) continue;
        const uint64_t w = winner.data()[items[j]] - 1;
        if (w != row) {
          std::memcpy(s.corpus.data() + row * dim, s.corpus.data() + w * dim, dim * sizeof(float));
        }
      }
    }, 1);
  }
  return Status::success();
}

}  // namespace

Status open_searcher(const std::string& path, bool lazy, size_t cache_size, Searcher& out) {
  auto opened = format::open_zem_file(path);
  // Keeps the system's errno, which the bindings turn into the OSError kind.
  if (!opened.ok()) return opened.status().prefixed("ZemFile::open: ");
  out.file = std::move(opened.value());
  out.dim = out.file.embedding_dim;
  out.n = static_cast<size_t>(out.file.total_items);
  out.lazy = lazy;
  out.cache = std::make_unique<LeafCache>(cache_size);
  find_node_faults(out.file.tree, out.dim, out.node_faults);
  if (!lazy) return load_eager(out);
  return Status::success();
}

Status get_leaf(const Searcher& s, uint32_t b, LeafPtr& out) {
  if (LeafPtr hit = s.cache->lookup(b)) {
    out = std::move(hit);
    return Status::success();
  }
  DecodedBatch d = load_batch(s.file, b, s.dim, false);
  if (!d.status.ok()) {
    // Read errors pass through; the boundary words decoding errors itself.
    return d.read_failed ? d.status : Status::error(ErrorKind::kUndecodable, d.status.message);
  }
  auto leaf = std::make_shared<LeafData>();
  leaf->items = std::move(d.items);
  leaf->embeddings = std::move(d.embeddings);
  s.cache->insert(b, leaf);
  out = std::move(leaf);
  return Status::success();
}

namespace {

// Per-worker state of the per-query path.
struct QueryScratch {
  QueryScratch(size_t n_nodes, size_t dim) : route(n_nodes, dim) {}
  RouteScratch route;
  std::vector<const float*> rows;
  std::vector<int64_t> row_ids;
  std::vector<float> row_scores;
  std::vector<Candidate> candidates;
};

// One query routed and scored on its own: the path of a single query, whose
// leaves no other query shares.
Status run_query(const Searcher& s, const float* query, const SearchParams& p, QueryScratch& q,
                 int64_t* ids, float* scores, QueryStats& stats) {
  Status routed = route_query(s, query, p, q.route, stats);
  if (!routed.ok()) return routed;
  const size_t dim = s.dim;
  const float* qn = q.route.qn.data();

  // Eager: gather the rows of all probed leaves, then score them in one pass.
  // Lazy: score each leaf as soon as it is loaded and let it go, so that a
  // query keeps at most one leaf alive beyond the cache.
  q.candidates.clear();
  auto score_gathered = [&] {
    q.row_scores.resize(q.rows.size());
    dot_rows(q.rows.data(), q.rows.size(), qn, dim, q.row_scores.data());
    for (size_t r = 0; r < q.rows.size(); ++r) q.candidates.push_back({q.row_scores[r], q.row_ids[r]});
    q.rows.clear();
    q.row_ids.clear();
  };
  q.rows.clear();
  q.row_ids.clear();
  for (size_t v : q.route.probes) {
    uint32_t b;
    if (!leaf_batch(s, v, b)) continue;
    if (!s.lazy) {
      const auto& items = s.base_items[b];
      const float* block = s.corpus.data() + s.base_offsets[b] * dim;
      for (size_t j = 0; j < items.size(); ++j) {
        if (items[j] >= s.n) continue;  // not an item of the corpus: not scored
        q.rows.push_back(block + j * dim);
        q.row_ids.push_back(items[j]);
      }
    } else {
      LeafPtr leaf;
      Status st = get_leaf(s, b, leaf);
      if (!st.ok()) return st;
      for (size_t r = 0; r < leaf->items.size(); ++r) {
        q.rows.push_back(leaf->embeddings.data() + r * dim);
        q.row_ids.push_back(leaf->items[r]);
      }
      score_gathered();
    }
  }
  score_gathered();
  stats.candidates_scored = static_cast<uint32_t>(q.candidates.size());
  select_top_k(q.candidates, p.k);
  write_row(q.candidates, p.k, ids, scores);
  return Status::success();
}

Status search_per_query(const Searcher& s, const float* queries, size_t nq,
                        const SearchParams& p, int64_t* ids, float* scores, QueryStats* stats,
                        WorkTally& work) {
  std::vector<Status> errors(nq);
  const size_t n_nodes = s.file.tree.nodes.size();
  compute::parallel_for(nq, 4, [&](size_t begin, size_t end) {
    QueryScratch scratch(n_nodes, s.dim);
    for (size_t q = begin; q < end; ++q) {
      errors[q] = run_query(s, queries + q * s.dim, p, scratch, ids + q * p.k, scores + q * p.k,
                            stats[q]);
    }
    work.add(scratch.route.frontier);
  });
  for (Status& e : errors) {
    if (!e.ok()) return std::move(e);
  }
  return Status::success();
}

// ZEM_SEARCH_SCAN=per_query scores every query on its own even in a batch
// (the benchmarks compare the two ways; results are identical).
bool per_query_forced() {
  static const bool forced = [] {
    const char* v = std::getenv("ZEM_SEARCH_SCAN");
    return v != nullptr && std::strcmp(v, "per_query") == 0;
  }();
  return forced;
}

}  // namespace

Status search_batch(const Searcher& s, const float* queries, size_t nq, const SearchParams& p,
                    int64_t* ids, float* scores, RoutingStats* stats, SearchWork* work) {
  std::vector<QueryStats> per_query(nq);
  WorkTally tally;
  // A batch shares leaves between its queries; a single query has nothing to
  // share and keeps the direct path.
  Status st = nq > 1 && !per_query_forced()
                  ? search_grouped(s, queries, nq, p, ids, scores, per_query.data(), tally)
                  : search_per_query(s, queries, nq, p, ids, scores, per_query.data(), tally);
  if (!st.ok()) return st;
  tally.store(work);
  if (stats != nullptr) {
    stats->leaves_probed.resize(nq);
    stats->candidates_scored.resize(nq);
    stats->min_margin.resize(nq);
    stats->effective_nprobe.resize(nq);
    for (size_t q = 0; q < nq; ++q) {
      stats->leaves_probed[q] = per_query[q].leaves_probed;
      stats->candidates_scored[q] = per_query[q].candidates_scored;
      stats->min_margin[q] = per_query[q].min_margin;
      stats->effective_nprobe[q] = per_query[q].effective_nprobe;
    }
  }
  return Status::success();
}

}  // namespace zem::search
