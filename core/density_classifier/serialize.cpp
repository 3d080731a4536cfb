#include "density_classifier/serialize.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "density_classifier/centroids.hpp"
#include "density_classifier/serialize_frame.hpp"

namespace zem {

static_assert(std::endian::native == std::endian::little,
              "the byte images are little-endian and copied as stored");

// The frame helpers are this file's own (serialize_frame.hpp is internal).
using namespace serial_frame;

uint32_t crc32(const uint8_t* data, size_t size) {
  const auto& t = crc_table();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// ---------------------------------------------------------------------------
// DensityClassifier

namespace {

// The classifier's fields before and after the optional hyperplanes.
template <class IO, class R>
bool config_fields(IO& io, R& c) {
  return io.field(c.embedding_dim, "embedding_dim") && io.field(c.num_bits, "num_bits") &&
         io.field(c.seed, "seed") && io.field(c.num_stability_seeds, "num_stability_seeds") &&
         io.field(c.skip_isolation, "skip_isolation");
}

template <class IO, class R>
bool fitted_fields(IO& io, R& c) {
  return io.field(c.eigenvalues, "eigenvalues") &&
         io.field(c.stage1_variance_explained, "stage1_variance_explained") &&
         io.field(c.bucket_ids, "bucket_ids") && io.field(c.bucket_sizes, "bucket_sizes") &&
         io.field(c.num_buckets, "num_buckets") &&
         io.field(c.centroid_similarities, "centroid_similarities") &&
         io.field(c.isolation_scores, "isolation_scores") &&
         io.field(c.stability_scores, "stability_scores") && io.field(c.fitted, "fitted");
}

}  // namespace

std::vector<uint8_t> to_bytes(const DensityClassifier& c) {
  Writer w(SerialKind::kClassifier);
  config_fields(w, c);
  w.put_bool(c.hyperplanes.has_value());
  if (c.hyperplanes) {
    w.put_size(c.hyperplanes->rows);
    w.put_size(c.hyperplanes->cols);
    w.put_vec(c.hyperplanes->data);
  }
  fitted_fields(w, c);
  return w.finish();
}

Status from_bytes(const uint8_t* data, size_t size, DensityClassifier& c) {
  constexpr SerialKind kind = SerialKind::kClassifier;
  return decode(data, size, kind, [&](Reader& r, Status& inner) {
    c = DensityClassifier{};
    bool has_planes = false;
    if (!(config_fields(r, c) && r.get_bool(has_planes, "hyperplanes flag"))) return false;
    if (has_planes) {
      Matrix m;
      if (!(r.get_size(m.rows, "hyperplane rows") && r.get_size(m.cols, "hyperplane columns") &&
            r.get_vec(m.data, "hyperplanes")))
        return false;
      if (m.cols != c.embedding_dim) {
        inner = invalid(kind, mismatch("hyperplane columns", c.embedding_dim, m.cols));
        return false;
      }
      if (m.cols == 0) {  // no fit accepts zero columns; rows of nothing would be unbounded
        inner = invalid(kind, "hyperplane columns: expected at least 1, found 0");
        return false;
      }
      if (m.rows != m.data.size() / m.cols) {
        inner = invalid(kind, mismatch("hyperplane values", m.rows, m.data.size() / m.cols));
        return false;
      }
      if (m.data.size() != m.rows * m.cols) {
        inner = invalid(kind, mismatch("hyperplane values", m.rows * m.cols, m.data.size()));
        return false;
      }
      c.hyperplanes = std::move(m);
    }
    if (!fitted_fields(r, c)) return false;
    const size_t n = c.bucket_ids.size();
    const std::pair<const char*, size_t> per_item[] = {
        {"bucket_sizes entries", c.bucket_sizes.size()},
        {"centroid_similarities entries", c.centroid_similarities.size()},
        {"isolation_scores entries", c.isolation_scores.size()},
        {"stability_scores entries", c.stability_scores.size()},
    };
    for (const auto& [what, len] : per_item) {
      if (len != n) {
        inner = invalid(kind, mismatch(what, n, len));
        return false;
      }
    }
    // Every fit materialises its bits (hyperplanes, or per-level hashes of the
    // recursive fit), and the analyses make one pass per bit: a fitted record
    // claiming more than any fit can produce would only make them run out of
    // memory.
    constexpr uint64_t kMaxFittedBits = uint64_t{1} << 24;
    if (c.fitted && c.num_bits > kMaxFittedBits) {
      inner = invalid(kind, "num_bits: expected at most " + std::to_string(kMaxFittedBits) +
                                " for a fitted classifier, found " + std::to_string(c.num_bits));
      return false;
    }
    if (!c.fitted && n != 0) {
      inner = invalid(kind, "per-item state on a classifier marked unfitted");
      return false;
    }
    // The sizes and the bucket count are what the report, the refinements
    // and the analyses take for granted about the ids.
    const BucketGroups groups = group_by_bucket(c.bucket_ids.data(), n);
    if (groups.num_groups() != c.num_buckets) {
      inner = invalid(kind, mismatch("num_buckets", groups.num_groups(), c.num_buckets));
      return false;
    }
    for (size_t g = 0; g < groups.num_groups(); ++g) {
      const size_t* members = groups.members_of(g);
      for (size_t k = 0; k < groups.size_of(g); ++k) {
        if (c.bucket_sizes[members[k]] != groups.size_of(g)) {
          inner = invalid(kind, "bucket_sizes of item " + std::to_string(members[k]) +
                                    ": expected " + std::to_string(groups.size_of(g)) +
                                    ", found " + std::to_string(c.bucket_sizes[members[k]]));
          return false;
        }
      }
    }
    return true;
  });
}

// ---------------------------------------------------------------------------
// DensityReport and BitDepthStats: plain values, nothing to cross-check.

namespace {

// Stored fields in order; `io` is a Writer (x const) or a Reader.
template <class IO, class R>
bool report_fields(IO& io, R& x) {
  return io.field(x.corpus_size, "corpus_size") && io.field(x.num_buckets, "num_buckets") &&
         io.field(x.stage1_variance_explained, "stage1_variance_explained") &&
         io.field(x.mean_bucket_size, "mean_bucket_size") &&
         io.field(x.median_bucket_size, "median_bucket_size") &&
         io.field(x.max_bucket_size, "max_bucket_size") &&
         io.field(x.mean_centroid_similarity, "mean_centroid_similarity") &&
         io.field(x.mean_isolation_score, "mean_isolation_score") &&
         io.field(x.mean_stability_score, "mean_stability_score");
}

template <class IO, class R>
bool stats_fields(IO& io, R& x) {
  return io.field(x.bits, "bits") && io.field(x.num_buckets, "num_buckets") &&
         io.field(x.max_bucket_size, "max_bucket_size") &&
         io.field(x.median_bucket_size, "median_bucket_size") &&
         io.field(x.min_bucket_size, "min_bucket_size") &&
         io.field(x.mean_bucket_size, "mean_bucket_size") &&
         io.field(x.buckets_over_1000, "buckets_over_1000") &&
         io.field(x.buckets_under_10, "buckets_under_10");
}

}  // namespace

std::vector<uint8_t> to_bytes(const DensityReport& x) {
  Writer w(SerialKind::kReport);
  report_fields(w, x);
  return w.finish();
}

Status from_bytes(const uint8_t* data, size_t size, DensityReport& x) {
  return decode(data, size, SerialKind::kReport,
                [&](Reader& r, Status&) { return report_fields(r, x); });
}

std::vector<uint8_t> to_bytes(const BitDepthStats& x) {
  Writer w(SerialKind::kBitDepthStats);
  stats_fields(w, x);
  return w.finish();
}

Status from_bytes(const uint8_t* data, size_t size, BitDepthStats& x) {
  return decode(data, size, SerialKind::kBitDepthStats,
                [&](Reader& r, Status&) { return stats_fields(r, x); });
}

// ---------------------------------------------------------------------------
// BridgeAnalysis: the connections are stored as bucket indices; the
// adjacency is derived from them again on load.

std::vector<uint8_t> to_bytes(const BridgeAnalysis& x) {
  Writer w(SerialKind::kBridgeAnalysis);
  w.put_vec(x.bridge_indices);
  w.put_vec(x.bucket_ids);
  w.put(x.bridge_threshold);
  w.put_size(x.bridge_connections.size());
  std::vector<uint32_t> connected;
  for (const BridgeConnection& bc : x.bridge_connections) {
    w.put_size(bc.item);
    w.put<uint32_t>(bc.own_index);
    connected.clear();
    bc.connected.for_each([&](uint32_t b) { connected.push_back(b); });
    w.put_vec(connected);
  }
  return w.finish();
}

Status from_bytes(const uint8_t* data, size_t size, BridgeAnalysis& x) {
  constexpr SerialKind kind = SerialKind::kBridgeAnalysis;
  return decode(data, size, kind, [&](Reader& r, Status& inner) {
    x = BridgeAnalysis{};
    size_t num_conns = 0;
    if (!(r.get_vec(x.bridge_indices, "bridge_indices") && r.get_vec(x.bucket_ids, "bucket_ids") &&
          r.get(x.bridge_threshold, "bridge_threshold") &&
          r.get_size(num_conns, "bridge connection count")))
      return false;
    x.n_buckets = x.bucket_ids.size();
    if (x.n_buckets > UINT32_MAX) {
      inner = invalid(kind, "more buckets than 32-bit bucket indices can address");
      return false;
    }
    for (size_t j = 1; j < x.n_buckets; ++j) {
      if (x.bucket_ids[j - 1] >= x.bucket_ids[j]) {
        inner = invalid(kind, "bucket_ids: expected strictly ascending ids");
        return false;
      }
    }
    for (size_t k = 1; k < x.bridge_indices.size(); ++k) {
      if (x.bridge_indices[k - 1] >= x.bridge_indices[k]) {
        inner = invalid(kind, "bridge_indices: expected strictly ascending indices");
        return false;
      }
    }
    if (num_conns != x.bridge_indices.size()) {
      inner = invalid(kind, mismatch("bridge connections", x.bridge_indices.size(), num_conns));
      return false;
    }
    x.bridge_connections.resize(num_conns);
    std::vector<uint32_t> connected;
    for (size_t k = 0; k < num_conns; ++k) {
      BridgeConnection& bc = x.bridge_connections[k];
      if (!(r.get_size(bc.item, "bridge item") && r.get(bc.own_index, "own bucket index") &&
            r.get_vec(connected, "connected buckets")))
        return false;
      if (bc.item != x.bridge_indices[k]) {
        inner = invalid(kind, mismatch("item of bridge connection", x.bridge_indices[k], bc.item));
        return false;
      }
      if (bc.own_index >= x.n_buckets) {
        inner = invalid(kind, "own bucket index " + std::to_string(bc.own_index) +
                                  " out of range for " + std::to_string(x.n_buckets) + " buckets");
        return false;
      }
      for (size_t t = 0; t < connected.size(); ++t) {
        const uint32_t b = connected[t];
        if (b >= x.n_buckets || b == bc.own_index || (t > 0 && connected[t - 1] >= b)) {
          inner = invalid(kind, "connected buckets of bridge " + std::to_string(k) +
                                    ": expected ascending indices of other buckets below " +
                                    std::to_string(x.n_buckets));
          return false;
        }
      }
      bc.own = x.bucket_ids[bc.own_index];
      bc.connected = ConnectedSet::from_sorted(connected, x.n_buckets);
    }
    x.adjacency = bridge_adjacency(x.bridge_connections, x.n_buckets);
    return true;
  });
}

// ---------------------------------------------------------------------------
// BridgePersistence

template <class IO, class R>
bool persistence_fields(IO& io, R& x) {
  return io.field(x.n_items, "n_items") && io.field(x.num_bits, "num_bits") &&
         io.field(x.bridge_persistence, "bridge_persistence") &&
         io.field(x.max_bridge_depth, "max_bridge_depth") &&
         io.field(x.min_bridge_depth, "min_bridge_depth") &&
         io.field(x.bridge_ratio, "bridge_ratio") &&
         io.field(x.bridges_per_depth, "bridges_per_depth") &&
         io.field(x.pairs_per_depth, "pairs_per_depth") &&
         io.field(x.buckets_per_depth, "buckets_per_depth") &&
         io.field(x.relative_threshold, "relative_threshold") &&
         io.field(x.pairs.num_depths, "pair depth count") &&
         io.field(x.pairs.extra_depths, "extra depths") &&
         io.field(x.pairs.fine_ids, "fine bucket ids");
}

std::vector<uint8_t> to_bytes(const BridgePersistence& x) {
  Writer w(SerialKind::kBridgePersistence);
  persistence_fields(w, x);
  const PairMasks& pm = x.pairs;
  std::visit(
      [&](const auto& masks) {
        w.put<uint8_t>(static_cast<uint8_t>(sizeof(masks[0])));
        w.put_vec(masks);
      },
      pm.masks);
  return w.finish();
}

namespace {

template <class Mask>
bool masks_within(const std::vector<Mask>& masks, uint32_t num_depths) {
  if (num_depths >= 64) return true;
  const uint64_t allowed = (uint64_t{1} << num_depths) - 1;
  for (Mask m : masks)
    if (static_cast<uint64_t>(m) & ~allowed) return false;
  return true;
}

}  // namespace

Status from_bytes(const uint8_t* data, size_t size, BridgePersistence& x) {
  constexpr SerialKind kind = SerialKind::kBridgePersistence;
  return decode(data, size, kind, [&](Reader& r, Status& inner) {
    x = BridgePersistence{};
    PairMasks& pm = x.pairs;
    uint8_t width = 0;
    if (!(persistence_fields(r, x) && r.get(width, "mask width"))) return false;
    bool masks_read = false;
    switch (width) {
      case 2: masks_read = r.get_vec(pm.masks.emplace<std::vector<uint16_t>>(), "pair masks"); break;
      case 4: masks_read = r.get_vec(pm.masks.emplace<std::vector<uint32_t>>(), "pair masks"); break;
      case 8: masks_read = r.get_vec(pm.masks.emplace<std::vector<uint64_t>>(), "pair masks"); break;
      default:
        inner = invalid(kind, "mask width: expected 2, 4 or 8, found " + std::to_string(width));
        return false;
    }
    if (!masks_read) return false;
    const std::pair<const char*, size_t> per_item[] = {
        {"bridge_persistence entries", x.bridge_persistence.size()},
        {"max_bridge_depth entries", x.max_bridge_depth.size()},
        {"min_bridge_depth entries", x.min_bridge_depth.size()},
        {"bridge_ratio entries", x.bridge_ratio.size()},
    };
    for (const auto& [what, len] : per_item) {
      if (len != x.n_items) {
        inner = invalid(kind, mismatch(what, x.n_items, len));
        return false;
      }
    }
    const size_t depths = x.n_items == 0 ? 0 : x.num_bits;
    const std::pair<const char*, size_t> per_depth[] = {
        {"bridges_per_depth entries", x.bridges_per_depth.size()},
        {"pairs_per_depth entries", x.pairs_per_depth.size()},
        {"buckets_per_depth entries", x.buckets_per_depth.size()},
    };
    for (const auto& [what, len] : per_depth) {
      if (len != depths) {
        inner = invalid(kind, mismatch(what, depths, len));
        return false;
      }
    }
    const size_t u = pm.fine_ids.size();
    // Far more fine buckets than any stored mask table could cover; checked
    // first so that u * (u - 1) / 2 below cannot wrap.
    if (u > (size_t{1} << 32)) {
      inner = invalid(kind, "fine bucket ids: more than the pair masks can cover");
      return false;
    }
    const size_t expected_masks = u < 2 ? 0 : u * (u - 1) / 2;
    size_t stored_masks = 0;
    std::visit([&](const auto& masks) { stored_masks = masks.size(); }, pm.masks);
    if (stored_masks != expected_masks) {
      inner = invalid(kind, mismatch("pair masks", expected_masks, stored_masks));
      return false;
    }
    if (x.n_items > 0) {
      const uint32_t want_depths = static_cast<uint32_t>(std::min<size_t>(x.num_bits, 64));
      if (pm.num_depths != want_depths ||
          static_cast<size_t>(pm.extra_depths) != x.num_bits - want_depths) {
        inner = invalid(kind, mismatch("pair depth count", want_depths, pm.num_depths));
        return false;
      }
      const size_t want_width = want_depths <= 16 ? 2 : want_depths <= 32 ? 4 : 8;
      if (width != want_width) {
        inner = invalid(kind, mismatch("mask width", want_width, width));
        return false;
      }
    } else if (u != 0 || pm.num_depths != 0 || pm.extra_depths != 0) {
      inner = invalid(kind, "pair masks on a result without items");
      return false;
    }
    bool within = true;
    std::visit([&](const auto& masks) { within = masks_within(masks, pm.num_depths); }, pm.masks);
    if (!within) {
      inner = invalid(kind, "pair masks: a depth bit beyond the analysed depths");
      return false;
    }
    recount_pairs(pm, x.num_bits);
    return true;
  });
}

// ---------------------------------------------------------------------------
// MultiResolutionAnalysis

namespace {

template <class IO, class R>
bool multi_resolution_fields(IO& io, R& x) {
  return io.field(x.recovery_depth, "recovery_depth") &&
         io.field(x.recovery_ratio, "recovery_ratio") &&
         io.field(x.buckets_per_depth, "buckets_per_depth") &&
         io.field(x.mean_size_per_depth, "mean_size_per_depth") &&
         io.field(x.n_items, "n_items") && io.field(x.num_bits, "num_bits") &&
         io.field(x.dense_threshold, "dense_threshold");
}

}  // namespace

std::vector<uint8_t> to_bytes(const MultiResolutionAnalysis& x) {
  Writer w(SerialKind::kMultiResolution);
  multi_resolution_fields(w, x);
  return w.finish();
}

Status from_bytes(const uint8_t* data, size_t size, MultiResolutionAnalysis& x) {
  constexpr SerialKind kind = SerialKind::kMultiResolution;
  return decode(data, size, kind, [&](Reader& r, Status& inner) {
    x = MultiResolutionAnalysis{};
    if (!multi_resolution_fields(r, x)) return false;
    if (x.recovery_depth.size() != x.n_items || x.recovery_ratio.size() != x.n_items) {
      inner = invalid(kind, mismatch("per-item entries", x.n_items,
                                     x.recovery_depth.size() != x.n_items
                                         ? x.recovery_depth.size()
                                         : x.recovery_ratio.size()));
      return false;
    }
    const size_t depths = x.n_items == 0 ? 0 : x.num_bits;
    if (x.buckets_per_depth.size() != depths || x.mean_size_per_depth.size() != depths) {
      inner = invalid(kind, mismatch("per-depth entries", depths, x.buckets_per_depth.size()));
      return false;
    }
    return true;
  });
}

}  // namespace zem
