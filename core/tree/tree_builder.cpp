#include "tree/tree_builder.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "compute/blas.hpp"
#include "compute/pool.hpp"
#include "compute/random.hpp"
#include "format/float16.hpp"
#include "search/kernels.hpp"

namespace zem::tree {
namespace {

// Items per parallel chunk of the projection pass (fixed: chunk boundaries
// must not depend on the thread count).
constexpr size_t kChunk = 2048;
// Nodes at least this large are split one at a time with a parallel
// projection pass; smaller ones are split side by side, one per task.
constexpr size_t kBigNode = 65536;

// Unit row r of the source into out[0, dim), normalised like a query.
void load_row(const RowSource& src, size_t r, float* tmp, float* out) {
  const size_t d = src.dim;
  if (src.type == RowType::kFloat32) {
    search::normalize_query(static_cast<const float*>(src.data) + r * d, d, out);
  } else {
    format::halves_to_floats(static_cast<const uint8_t*>(src.data) + r * d * 2, d, tmp);
    search::normalize_query(tmp, d, out);
  }
}

void normalize(float* v, size_t d) {
  float s = 0.0f;
  for (size_t i = 0; i < d; ++i) s += v[i] * v[i];
  const float r = std::sqrt(s);
  if (r > 1e-20f) {
    for (size_t i = 0; i < d; ++i) v[i] /= r;
  }
}

// Median of v (destroys the order); 0 for an empty list.
float median(std::vector<float>& v) {
  if (v.empty()) return 0.0f;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

struct Split {
  std::vector<float> hyperplanes;  // bits x dim
  std::vector<float> eigenvalues;  // bits
  std::vector<float> centroid;     // dim
};

// Tilts h along the unit mean direction c so that the sample x (s x d) lies
// half on each side: sign(h.x - a c.x) = sign(h.x / c.x - a) where c.x > 0,
// so a = the median ratio. The result is scaled to unit length.
void balance(float* h, const float* c, const float* hx, const float* cx, size_t s, size_t d) {
  std::vector<float> ratio;
  ratio.reserve(s);
  for (size_t i = 0; i < s; ++i) {
    if (cx[i] > 1e-6f) ratio.push_back(hx[i] / cx[i]);
  }
  const float a = median(ratio);
  for (size_t j = 0; j < d; ++j) h[j] -= a * c[j];
  normalize(h, d);
}

// Fits the node's hyperplanes on its sample x (s unit rows of d values).
Split fit_split(std::vector<float>& x, size_t s, size_t d, const TreeBuildOptions& opt,
                uint64_t node_seed) {
  const size_t b = opt.bits_per_node;
  Split out;
  out.centroid.assign(d, 0.0f);
  for (size_t i = 0; i < s; ++i) {
    for (size_t j = 0; j < d; ++j) out.centroid[j] += x[i * d + j];
  }
  for (size_t j = 0; j < d; ++j) out.centroid[j] /= static_cast<float>(s);
  std::vector<float> c = out.centroid;
  normalize(c.data(), d);

  // Leading principal directions of the centred sample by subspace
  // iteration from seeded random directions.
  std::vector<float> xc(x);
  for (size_t i = 0; i < s; ++i) {
    for (size_t j = 0; j < d; ++j) xc[i * d + j] -= out.centroid[j];
  }
  RandomSource rng = RandomSource::from_seed(node_seed);
  std::vector<float> v(b * d), p(s * b);
  for (float& e : v) e = rng.uniform_unit();
  auto orthonormalize = [&](std::vector<float>& m, std::vector<float>* norms) {
    for (size_t i = 0; i < b; ++i) {
      float* vi = m.data() + i * d;
      for (size_t k = 0; k < i; ++k) {
        const float* vk = m.data() + k * d;
        float t = 0.0f;
        for (size_t j = 0; j < d; ++j) t += vi[j] * vk[j];
        for (size_t j = 0; j < d; ++j) vi[j] -= t * vk[j];
      }
      float sq = 0.0f;
      for (size_t j = 0; j < d; ++j) sq += vi[j] * vi[j];
      if (norms) norms->push_back(sq);
      normalize(vi, d);
    }
  };
  constexpr int kPowerRounds = 6;
  for (int it = 0; it < kPowerRounds; ++it) {
    compute::gemm_abt_serial(xc.data(), s, d, v.data(), b, p.data());  // s x b
    compute::gemm_atb_serial(p.data(), s, b, xc.data(), d, v.data());  // b x d
    orthonormalize(v, nullptr);
  }
  // Eigenvalue estimates: variance of the sample along each direction.
  compute::gemm_abt_serial(xc.data(), s, d, v.data(), b, p.data());
  out.eigenvalues.assign(b, 0.0f);
  for (size_t i = 0; i < s; ++i) {
    for (size_t k = 0; k < b; ++k) out.eigenvalues[k] += p[i * b + k] * p[i * b + k];
  }
  for (float& e : out.eigenvalues) e /= static_cast<float>(s);
  xc.clear();
  xc.shrink_to_fit();

  // Median cut along the mean direction, then balanced two-means rounds.
  std::vector<float> cx(s), hx(s);
  compute::gemv(x.data(), s, d, c.data(), cx.data());
  std::vector<float> plus(d), minus(d);
  for (size_t k = 0; k < b; ++k) {
    float* h = v.data() + k * d;
    compute::gemv(x.data(), s, d, h, hx.data());
    balance(h, c.data(), hx.data(), cx.data(), s, d);
    for (int r = 0; r < opt.refine_rounds; ++r) {
      compute::gemv(x.data(), s, d, h, hx.data());
      std::fill(plus.begin(), plus.end(), 0.0f);
      std::fill(minus.begin(), minus.end(), 0.0f);
      size_t np = 0, nm = 0;
      for (size_t i = 0; i < s; ++i) {
        float* acc = hx[i] >= 0.0f ? plus.data() : minus.data();
        (hx[i] >= 0.0f ? np : nm) += 1;
        const float* xi = x.data() + i * d;
        for (size_t j = 0; j < d; ++j) acc[j] += xi[j];
      }
      if (np == 0 || nm == 0) break;
      for (size_t j = 0; j < d; ++j) {
        h[j] = plus[j] / static_cast<float>(np) - minus[j] / static_cast<float>(nm);
      }
      // Keep the bits of one node distinct: without this, every bit would
      // converge to the same dominant split.
      for (size_t q = 0; q < k; ++q) {
        const float* hq = v.data() + q * d;
        float t = 0.0f;
        for (size_t j = 0; j < d; ++j) t += h[j] * hq[j];
        for (size_t j = 0; j < d; ++j) h[j] -= t * hq[j];
      }
      normalize(h, d);
      compute::gemv(x.data(), s, d, h, hx.data());
      balance(h, c.data(), hx.data(), cx.data(), s, d);
    }
  }
  out.hyperplanes = std::move(v);
  return out;
}

uint64_t mix(uint64_t a, uint64_t b) {
  uint64_t z = a + 0x9E3779B97F4A7C15ull * (b + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Work {
  size_t node;
  std::vector<uint32_t> items;
  uint8_t depth;
};

struct Outcome {
  bool leaf = true;
  Split split;
  std::vector<uint64_t> child_buckets;           // ascending bucket ids
  std::vector<std::vector<uint32_t>> child_items;
};

// Bucket id of every item of `items` under `hyperplanes`.
void assign(const RowSource& src, const std::vector<uint32_t>& items, const float* hp, size_t b,
            std::vector<uint64_t>& bucket, bool parallel) {
  const size_t d = src.dim;
  bucket.resize(items.size());
  auto body = [&](size_t begin, size_t end) {
    std::vector<float> tmp(d), row(d);
    for (size_t t = begin; t < end; ++t) {
      load_row(src, items[t], tmp.data(), row.data());
      uint64_t id = 0;
      for (size_t i = 0; i < b; ++i) {
        if (search::dot(hp + i * d, row.data(), d) >= 0.0f) id |= uint64_t{1} << i;
      }
      bucket[t] = id;
    }
  };
  if (parallel) {
    compute::parallel_for(items.size(), kChunk, body);
  } else {
    body(0, items.size());
  }
}

// Folds buckets smaller than min_size into their nearest populated bucket
// (fewest differing bits, then the larger, then the lower id). Returns the
// bucket each bucket's items end in.
std::vector<uint64_t> merge_small(std::vector<size_t>& count, size_t min_size) {
  const size_t nb = count.size();
  std::vector<uint64_t> target(nb);
  for (size_t i = 0; i < nb; ++i) target[i] = i;
  for (;;) {
    size_t populated = 0, small = nb;
    for (size_t i = 0; i < nb; ++i) {
      if (count[i] == 0) continue;
      ++populated;
      if (count[i] < min_size && (small == nb || count[i] < count[small])) small = i;
    }
    if (populated <= 1 || small == nb) break;
    size_t best = nb;
    for (size_t j = 0; j < nb; ++j) {
      if (j == small || count[j] == 0) continue;
      if (best == nb) {
        best = j;
        continue;
      }
      const int dj = std::popcount(j ^ small), db = std::popcount(best ^ small);
      if (dj < db || (dj == db && count[j] > count[best])) best = j;
    }
    count[best] += count[small];
    count[small] = 0;
    for (size_t i = 0; i < nb; ++i) {
      if (target[i] == small) target[i] = best;
    }
  }
  return target;
}

Outcome split_node(const RowSource& src, const Work& w, const TreeBuildOptions& opt,
                   size_t sample_cap, bool parallel) {
  Outcome out;
  const size_t n = w.items.size(), d = src.dim, b = opt.bits_per_node;
  const size_t s = std::min(n, sample_cap);
  std::vector<float> x(s * d), tmp(d);
  // Stride sample: deterministic and spread over the whole node.
  for (size_t i = 0; i < s; ++i) {
    load_row(src, w.items[(i * n) / s], tmp.data(), x.data() + i * d);
  }
  if (n <= opt.max_leaf_size || w.depth >= opt.max_depth) {
    out.split.centroid.assign(d, 0.0f);
    for (size_t i = 0; i < s; ++i) {
      for (size_t j = 0; j < d; ++j) out.split.centroid[j] += x[i * d + j];
    }
    if (s > 0) {
      for (float& e : out.split.centroid) e /= static_cast<float>(s);
    }
    return out;
  }
  out.split = fit_split(x, s, d, opt, mix(opt.seed, w.node));
  x.clear();
  x.shrink_to_fit();

  std::vector<uint64_t> bucket;
  assign(src, w.items, out.split.hyperplanes.data(), b, bucket, parallel);
  std::vector<size_t> count(size_t{1} << b, 0);
  for (uint64_t id : bucket) ++count[id];
  std::vector<uint64_t> target = merge_small(count, opt.min_leaf_size);
  size_t populated = 0;
  for (size_t c : count) populated += c > 0;
  if (populated <= 1) {
    out.split.hyperplanes.clear();  // the data cannot be split here
    out.split.eigenvalues.clear();
    return out;
  }
  out.leaf = false;
  std::vector<size_t> slot(count.size(), SIZE_MAX);
  for (size_t i = 0; i < count.size(); ++i) {
    if (count[i] == 0) continue;
    slot[i] = out.child_buckets.size();
    out.child_buckets.push_back(i);
    out.child_items.emplace_back();
    out.child_items.back().reserve(count[i]);
  }
  for (size_t t = 0; t < n; ++t) out.child_items[slot[target[bucket[t]]]].push_back(w.items[t]);
  return out;
}

}  // namespace

size_t first_non_finite_row(const RowSource& src) {
  std::atomic<size_t> first{src.rows};
  const size_t d = src.dim;
  compute::parallel_for(src.rows, kChunk, [&](size_t begin, size_t end) {
    std::vector<float> tmp(d);
    for (size_t r = begin; r < end && r < first.load(std::memory_order_relaxed); ++r) {
      const float* row;
      if (src.type == RowType::kFloat32) {
        row = static_cast<const float*>(src.data) + r * d;
      } else {
        format::halves_to_floats(static_cast<const uint8_t*>(src.data) + r * d * 2, d, tmp.data());
        row = tmp.data();
      }
      bool ok = true;
      for (size_t j = 0; j < d; ++j) ok &= std::isfinite(row[j]);
      if (!ok) {
        size_t cur = first.load();
        while (r < cur && !first.compare_exchange_weak(cur, r)) {
        }
        return;
      }
    }
  });
  return first.load();
}

Result<BuiltTree> build_lsh_tree(const RowSource& src, const TreeBuildOptions& opt) {
  if (opt.bits_per_node < 1 || opt.bits_per_node > 16) {
    return Status::error(ErrorKind::kInvalidArgument, "bits_per_node must be between 1 and 16");
  }
  if (opt.max_leaf_size < 1) {
    return Status::error(ErrorKind::kInvalidArgument, "leaf_size must be at least 1");
  }
  if (src.rows > std::numeric_limits<uint32_t>::max()) {
    return Status::error(ErrorKind::kInvalidArgument, "a corpus holds at most 2^32 - 1 items");
  }
  const size_t d = src.dim;
  const size_t threads = std::max<size_t>(1, compute::num_threads());
  // Each concurrent split holds its sample twice (rows and centred copy).
  const size_t per_row = std::max<size_t>(1, d) * sizeof(float) * 3;
  const size_t cap_by_memory = std::max<size_t>(64, opt.memory_limit / (threads * per_row));
  const size_t sample_cap = std::max<size_t>(2, std::min(opt.sample_size, cap_by_memory));

  BuiltTree out;
  out.tree = new_lsh_tree(d, opt.bits_per_node, opt.min_leaf_size,
                          uint64_t{4} * opt.min_leaf_size, opt.seed);
  std::vector<Work> level;
  {
    Work root{0, std::vector<uint32_t>(src.rows), 0};
    for (size_t i = 0; i < src.rows; ++i) root.items[i] = static_cast<uint32_t>(i);
    level.push_back(std::move(root));
  }
  std::vector<std::vector<uint32_t>> leaf_items_by_node;
  while (!level.empty()) {
    std::vector<Outcome> outcomes(level.size());
    for (size_t i = 0; i < level.size(); ++i) {
      if (level[i].items.size() >= kBigNode) {
        outcomes[i] = split_node(src, level[i], opt, sample_cap, true);
      }
    }
    compute::parallel_for(level.size(), 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        if (level[i].items.size() < kBigNode) {
          outcomes[i] = split_node(src, level[i], opt, sample_cap, false);
        }
      }
    });
    std::vector<Work> next;
    for (size_t i = 0; i < level.size(); ++i) {
      Work& w = level[i];
      Outcome& o = outcomes[i];
      TreeNode& node = out.tree.nodes[w.node];
      node.centroid = std::move(o.split.centroid);
      node.num_items = static_cast<uint32_t>(w.items.size());
      if (o.leaf) {
        node.items = std::vector<uint32_t>{};
        if (leaf_items_by_node.size() <= w.node) leaf_items_by_node.resize(w.node + 1);
        std::sort(w.items.begin(), w.items.end());
        leaf_items_by_node[w.node] = std::move(w.items);
        continue;
      }
      node.items.reset();
      node.num_bits = opt.bits_per_node;
      node.hyperplanes = std::move(o.split.hyperplanes);
      node.eigenvalues = std::move(o.split.eigenvalues);
      for (size_t c = 0; c < o.child_buckets.size(); ++c) {
        const size_t child = out.tree.nodes.size();
        TreeNode t;
        t.parent = w.node;
        out.tree.nodes.push_back(std::move(t));
        TreeNode& parent = out.tree.nodes[w.node];
        parent.children.push_back(child);
        parent.bucket_ids_to_children.emplace_back(o.child_buckets[c], child);
        next.push_back({child, std::move(o.child_items[c]), static_cast<uint8_t>(w.depth + 1)});
      }
      w.items = {};
    }
    level = std::move(next);
  }
  // Batch indices in node order.
  for (size_t i = 0; i < out.tree.nodes.size(); ++i) {
    TreeNode& node = out.tree.nodes[i];
    if (!node.is_leaf()) continue;
    std::vector<uint32_t> rows =
        i < leaf_items_by_node.size() ? std::move(leaf_items_by_node[i]) : std::vector<uint32_t>{};
    if (rows.empty()) continue;  // an empty corpus: the root leaf has no batch
    node.batch_index = static_cast<uint32_t>(out.leaf_rows.size());
    out.leaf_rows.push_back(std::move(rows));
  }
  return out;
}

std::vector<size_t> batches_without_leaf(const LshTree& tree, size_t num_base_batches) {
  std::vector<char> reached(num_base_batches, 0);
  for (const TreeNode& node : tree.nodes) {
    if (node.is_leaf() && node.batch_index && *node.batch_index < num_base_batches) {
      reached[*node.batch_index] = 1;
    }
  }
  std::vector<size_t> out;
  for (size_t b = 0; b < num_base_batches; ++b) {
    if (!reached[b]) out.push_back(b);
  }
  return out;
}

}  // namespace zem::tree
