// Recursive fit: level by level, every node larger than min_bucket_size is
// re-hashed with bits_per_level hyperplanes fitted to its own items, and the
// new bits go above the bits already assigned. An explicit loop over node
// lists replaces call recursion.
//
// A node that does not split passes to the next level with the same items,
// hence the same seed, hyperplanes and local ids: those are kept instead of
// being fitted again. Once such a node's id has stayed the same for a full
// cycle of the shift (which repeats modulo 64 within 64 levels), no later
// level can change it or split it, so it is finished at once and the levels
// up to max_depth count as run. This bounds the work however large
// max_depth is.
#include "density_classifier/fits/fits.hpp"

#include <vector>

#include "compute/cancel.hpp"
#include "density_classifier/centroids.hpp"
#include "density_classifier/fits/fit_support.hpp"
#include "density_classifier/hashing.hpp"
#include "density_classifier/normalize.hpp"
#include "density_classifier/pca.hpp"
#include "compute/random.hpp"
#include "density_classifier/scores.hpp"

namespace zem {
namespace {

// Nodes of at least this many items are processed one at a time so their own
// products use the whole pool; smaller nodes of a level run side by side.
constexpr size_t kLargeNode = 16384;
constexpr size_t kShiftPeriod = 64;

struct Node {
  uint64_t prefix = 0;
  std::vector<size_t> items;   // ascending item positions
  std::vector<uint64_t> local;  // local ids kept from the level before, or empty
  size_t unchanged_levels = 0;  // consecutive levels that left the id as it was
};

// Local ids of a node's items (in item order) under hyperplanes fitted to the
// node: `b` random hyperplanes seeded with seed + size, replaced by the PCA of
// the centroids of their buckets when there are more than b of them.
std::vector<uint64_t> node_local_ids(const DensityClassifier& c, const float* x, size_t n,
                                     size_t dim, size_t b, const Node& node) {
  const size_t s = node.items.size();
  FloatBuffer gathered;
  const float* rows = x;
  if (s != n) {
    gathered = fits::gather_rows(x, dim, node.items.data(), s);
    rows = gathered.data();
  }
  RandomSource source = RandomSource::from_seed(c.seed + static_cast<uint64_t>(s));
  Matrix h = generate_random_hyperplanes(static_cast<size_t>(c.embedding_dim), source, b);
  if (s - 1 > b) {  // s > b + 1, written so that a huge b cannot wrap
    const std::vector<uint64_t> ids0 = hash_embeddings_flat(c, rows, s, dim, h);
    const std::vector<float> centroids = compute_all_centroids_flat(rows, s, dim, ids0, 1);
    const size_t m = centroids.size() / dim;
    if (m > b) h = std::move(compute_pca_flat(c, centroids.data(), m, dim, b).hyperplanes);
  }
  return hash_embeddings_flat(c, rows, s, dim, h);
}

}  // namespace

bool fit_recursive_flat(DensityClassifier& target, const float* data, size_t n, size_t dim,
                        size_t bits_per_level, size_t max_depth, size_t min_bucket_size) {
  DensityClassifier c = fits::staged_copy(target);
  fits::require_matrix_size(bits_per_level, c.embedding_dim);
  const size_t b = bits_per_level;
  const size_t limit = min_bucket_size;
  const FloatBuffer x = normalize_embeddings_buffer(data, n, dim);

  std::vector<uint64_t> ids(n, 0);
  uint64_t shift = 0;
  size_t levels_run = 0;
  bool reaches_limit = false;  // a finished node would have stayed to the last level

  std::vector<Node> nodes(1);
  nodes[0].items.resize(n);
  for (size_t i = 0; i < n; ++i) nodes[0].items[i] = i;

  for (size_t level = 1; level <= max_depth && !nodes.empty(); ++level) {
    compute::check_cancel();
    levels_run = level;
    std::vector<size_t> sizes(nodes.size());
    for (size_t t = 0; t < nodes.size(); ++t) sizes[t] = nodes[t].items.size();
    fits::run_tasks_by_size(sizes, kLargeNode, [&](size_t t) {
      Node& node = nodes[t];
      if (sizes[t] > limit && node.local.empty()) {
        node.local = node_local_ids(c, x.data(), n, dim, b, node);
      }
    });

    std::vector<Node> next;
    std::vector<uint64_t> new_ids;
    for (size_t t = 0; t < nodes.size(); ++t) {
      Node& node = nodes[t];
      if (sizes[t] <= limit) continue;  // only the root: it keeps id 0
      new_ids.resize(sizes[t]);
      for (size_t r = 0; r < sizes[t]; ++r) {
        new_ids[r] = node.prefix | (node.local[r] << (shift % 64));
        ids[node.items[r]] = new_ids[r];
      }
      const BucketGroups groups = group_by_bucket(new_ids.data(), new_ids.size());
      if (groups.num_groups() == 1) {
        Node same;
        same.prefix = groups.ids[0];
        same.unchanged_levels = same.prefix == node.prefix ? node.unchanged_levels + 1 : 0;
        if (same.unchanged_levels >= kShiftPeriod) {
          reaches_limit = true;
          continue;
        }
        same.items = std::move(node.items);
        same.local = std::move(node.local);
        next.push_back(std::move(same));
        continue;
      }
      for (size_t g = 0; g < groups.num_groups(); ++g) {
        const size_t size = groups.size_of(g);
        if (size <= limit) continue;
        const size_t* members = groups.members_of(g);
        Node child;
        child.prefix = groups.ids[g];
        child.items.reserve(size);
        for (size_t r = 0; r < size; ++r) child.items.push_back(node.items[members[r]]);
        next.push_back(std::move(child));
      }
    }
    nodes = std::move(next);
    shift += b;
  }
  if (reaches_limit) levels_run = max_depth;
  // num_bits = b x levels run must not wrap around.
  if (levels_run != 0 && static_cast<uint64_t>(b) > UINT64_MAX / levels_run) return false;

  c.num_bits = static_cast<uint64_t>(b) * static_cast<uint64_t>(levels_run);
  assign_buckets(c, x.data(), n, dim, std::move(ids));
  if (c.skip_isolation) {
    c.isolation_scores.assign(n, 0.0f);
  } else {
    compute_isolation_scores_flat(c, x.data(), n, dim);
  }
  c.stability_scores.assign(n, 1.0f);
  c.fitted = true;
  target = std::move(c);
  return true;
}

}  // namespace zem
