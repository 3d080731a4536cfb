#include "search/searcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "compute/pool.hpp"
#include "search/frontier.hpp"
#include "search/kernels.hpp"
#include "search/leaf_decode.hpp"

namespace zem::search {

namespace {

constexpr size_t kNoBudget = std::numeric_limits<size_t>::max();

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
    // Read errors pass through; decoding errors are reported in printed form.
    return Status::error(d.read_failed ? d.status.message : "ValueError: " + d.status.message);
  }
  auto leaf = std::make_shared<LeafData>();
  leaf->items = std::move(d.items);
  leaf->embeddings = std::move(d.embeddings);
  s.cache->insert(b, leaf);
  out = std::move(leaf);
  return Status::success();
}

size_t resolve_budget(float w, const SearchParams& p) {
  if (w <= p.margin_lo) return p.max_probes;
  if (w >= p.margin_hi) return p.min_probes;
  float maxp = static_cast<float>(p.max_probes), minp = static_cast<float>(p.min_probes);
  float t = (w - p.margin_lo) / (p.margin_hi - p.margin_lo);
  float x = maxp + t * (minp - maxp);
  float r = std::fmax(std::round(x), 1.0f);  // round(): halves away from zero
  if (!(r < 18446744073709551616.0f)) return kNoBudget;  // saturate (NaN cannot reach here)
  return static_cast<size_t>(r);
}

namespace {

struct QueryScratch {
  QueryScratch(size_t n_nodes, size_t dim) : expanded(n_nodes), qn(dim) {}
  ExpandedSet expanded;
  std::vector<float> qn, proj;
  std::vector<FrontierEntry> frontier;
  std::vector<size_t> probes;
  std::vector<const float*> rows;
  std::vector<int64_t> row_ids;
  std::vector<float> row_scores;
  std::vector<Candidate> candidates;
};

struct QueryStats {
  uint32_t leaves_probed = 0;
  uint32_t candidates_scored = 0;
  float min_margin = 0.0f;
  uint32_t effective_nprobe = 0;
};

Status run_query(const Searcher& s, const float* query, const SearchParams& p, QueryScratch& q,
                 int64_t* ids, float* scores, QueryStats& stats) {
  const LshTree& tree = s.file.tree;
  const size_t dim = s.dim;
  normalize_query(query, dim, q.qn.data());
  q.frontier.clear();
  q.probes.clear();
  q.expanded.reset();
  q.frontier.push_back({0.0f, tree.root});
  float w = std::numeric_limits<float>::infinity();
  bool resolved = false;
  size_t budget = p.adaptive ? kNoBudget : p.nprobe;

  while (q.probes.size() < budget && !q.frontier.empty()) {
    FrontierEntry e = take_best(q.frontier);
    const size_t v = e.node;
    if (v >= tree.nodes.size()) {
      // Children are checked when their parent is expanded, so only the root
      // can get here.
      return Status::error("malformed tree: root " + std::to_string(v) +
                           " is out of range, the tree has " + std::to_string(tree.nodes.size()) +
                           " nodes");
    }
    if (!q.expanded.insert(v)) continue;
    const TreeNode& node = tree.nodes[v];
    if (node.children.empty()) {
      q.probes.push_back(v);
      if (p.adaptive && !resolved) {
        budget = resolve_budget(w, p);
        resolved = true;
      }
      continue;
    }
    if (!node.hyperplanes) continue;
    if (!s.node_faults.empty()) {
      auto fault = s.node_faults.find(v);
      if (fault != s.node_faults.end()) return Status::error(fault->second);
    }
    const size_t bits = node.num_bits;
    const float* hp = node.hyperplanes->data();
    q.proj.resize(bits);
    uint64_t query_bits = 0;
    float m = std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < bits; ++i) {
      float pr = dot(hp + i * dim, q.qn.data(), dim);
      q.proj[i] = pr;
      if (pr >= 0.0f) query_bits |= uint64_t{1} << i;
      float a = std::fabs(pr);
      if (a < m) m = a;  // NaN never compares smaller
    }
    if (e.priority == 0.0f && m < w) w = m;
    for (const auto& [bucket, child] : node.bucket_ids_to_children) {
      uint64_t diff = bucket ^ query_bits;
      float cost = 0.0f;
      for (size_t i = 0; i < bits; ++i) {
        if ((diff >> i) & 1u) cost += std::fabs(q.proj[i]);
      }
      q.frontier.push_back({e.priority + cost, child});
    }
  }
  stats.effective_nprobe = static_cast<uint32_t>(budget == kNoBudget ? q.probes.size() : budget);

  // Eager: gather the rows of all probed leaves, then score them in one pass.
  // Lazy: score each leaf as soon as it is loaded and let it go, so that a
  // query keeps at most one leaf alive beyond the cache.
  q.candidates.clear();
  const size_t num_batches = s.file.batches.size();
  auto score_gathered = [&] {
    q.row_scores.resize(q.rows.size());
    dot_rows(q.rows.data(), q.rows.size(), q.qn.data(), dim, q.row_scores.data());
    for (size_t r = 0; r < q.rows.size(); ++r) q.candidates.push_back({q.row_scores[r], q.row_ids[r]});
    q.rows.clear();
    q.row_ids.clear();
  };
  q.rows.clear();
  q.row_ids.clear();
  for (size_t v : q.probes) {
    const auto& bi = tree.nodes[v].batch_index;
    if (!bi || *bi >= num_batches) continue;
    const uint32_t b = *bi;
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
  const uint32_t scored = static_cast<uint32_t>(q.candidates.size());
  select_top_k(q.candidates, p.k);
  write_row(q.candidates, p.k, ids, scores);

  stats.leaves_probed = static_cast<uint32_t>(q.probes.size());
  stats.candidates_scored = scored;
  stats.min_margin = std::isfinite(w) ? w : 0.0f;
  return Status::success();
}

}  // namespace

Status search_batch(const Searcher& s, const float* queries, size_t nq, const SearchParams& p,
                    int64_t* ids, float* scores, RoutingStats* stats) {
  std::vector<QueryStats> per_query(nq);
  std::vector<Status> errors(nq);
  const size_t n_nodes = s.file.tree.nodes.size();
  compute::parallel_for(nq, 4, [&](size_t begin, size_t end) {
    QueryScratch scratch(n_nodes, s.dim);
    for (size_t q = begin; q < end; ++q) {
      errors[q] = run_query(s, queries + q * s.dim, p, scratch, ids + q * p.k, scores + q * p.k,
                            per_query[q]);
    }
  });
  for (Status& e : errors) {
    if (!e.ok()) return std::move(e);
  }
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
