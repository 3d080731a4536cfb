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

namespace zem {

static_assert(std::endian::native == std::endian::little,
              "the byte images are little-endian and copied as stored");

namespace {

constexpr char kMagic[4] = {'Z', 'E', 'M', 'S'};

const std::array<uint32_t, 256>& crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

const char* kind_name(SerialKind kind) {
  switch (kind) {
    case SerialKind::kClassifier: return "PyDensityClassifier";
    case SerialKind::kReport: return "PyDensityReport";
    case SerialKind::kBitDepthStats: return "PyBitDepthStats";
    case SerialKind::kBridgeAnalysis: return "PyBridgeAnalysis";
    case SerialKind::kBridgePersistence: return "PyBridgePersistence";
    case SerialKind::kMultiResolution: return "PyMultiResolutionAnalysis";
  }
  return "unknown record";
}

// ---------------------------------------------------------------------------
// Writing

class Writer {
 public:
  explicit Writer(SerialKind kind) {
    buf_.insert(buf_.end(), kMagic, kMagic + 4);
    put<uint16_t>(kSerialVersion);
    put<uint16_t>(static_cast<uint16_t>(kind));
    put<uint64_t>(0);  // payload length, patched by finish()
  }
  template <class T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    buf_.insert(buf_.end(), p, p + sizeof(T));
  }
  void put_bool(bool v) { put<uint8_t>(v ? 1 : 0); }
  void put_size(size_t v) { put<uint64_t>(static_cast<uint64_t>(v)); }
  template <class T>
  void put_vec(const std::vector<T>& v) {
    put<uint64_t>(v.size());
    if constexpr (std::is_same_v<T, size_t>) {
      for (size_t x : v) put<uint64_t>(x);
    } else {
      const auto* p = reinterpret_cast<const uint8_t*>(v.data());
      buf_.insert(buf_.end(), p, p + v.size() * sizeof(T));
    }
  }
  std::vector<uint8_t> finish() {
    const uint64_t len = buf_.size() - kSerialHeaderBytes;
    std::memcpy(buf_.data() + 8, &len, 8);
    put<uint32_t>(crc32(buf_.data(), buf_.size()));
    return std::move(buf_);
  }

 private:
  std::vector<uint8_t> buf_;
};

// ---------------------------------------------------------------------------
// Reading: every read checks the bytes that are left first.

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}

  template <class T>
  bool get(T& v, const char* what) {
    if (left_ < sizeof(T)) return fail(std::string("truncated ") + what);
    std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
    left_ -= sizeof(T);
    return true;
  }
  bool get_bool(bool& v, const char* what) {
    uint8_t b = 0;
    if (!get(b, what)) return false;
    if (b > 1) return fail(std::string(what) + ": expected 0 or 1, found " + std::to_string(b));
    v = b == 1;
    return true;
  }
  bool get_size(size_t& v, const char* what) {
    uint64_t x = 0;
    if (!get(x, what)) return false;
    v = static_cast<size_t>(x);
    return true;
  }
  template <class T>
  bool get_vec(std::vector<T>& v, const char* what) {
    uint64_t count = 0;
    if (!get(count, what)) return false;
    constexpr size_t elem = std::is_same_v<T, size_t> ? 8 : sizeof(T);
    if (count > left_ / elem)
      return fail(std::string(what) + ": " + std::to_string(count) + " values claimed, only " +
                  std::to_string(left_) + " bytes left");
    v.resize(static_cast<size_t>(count));
    if constexpr (std::is_same_v<T, size_t>) {
      for (size_t& x : v) {
        uint64_t y = 0;
        std::memcpy(&y, p_, 8);
        p_ += 8;
        left_ -= 8;
        x = static_cast<size_t>(y);
      }
    } else {
      std::memcpy(v.data(), p_, v.size() * sizeof(T));
      p_ += v.size() * sizeof(T);
      left_ -= v.size() * sizeof(T);
    }
    return true;
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  Status finish() {
    if (!error_.empty()) return Status::error(error_);
    if (left_ != 0)
      return Status::error(std::to_string(left_) + " unread payload bytes after the record");
    return Status::success();
  }
  const std::string& error() const { return error_; }

 private:
  const uint8_t* p_;
  size_t left_;
  std::string error_;
};

// Peek and verify the frame; on success `payload` is the verified payload.
Status open_frame(const uint8_t* data, size_t size, SerialKind kind, Reader& payload) {
  const std::string name = kind_name(kind);
  if (size < kSerialHeaderBytes + kSerialTrailerBytes)
    return Status::error(name + " bytes: expected at least " +
                         std::to_string(kSerialHeaderBytes + kSerialTrailerBytes) +
                         " bytes, found " + std::to_string(size));
  if (std::memcmp(data, kMagic, 4) != 0)
    return Status::error(name + " bytes: expected magic ZEMS, found another header");
  uint16_t version = 0, stored_kind = 0;
  uint64_t len = 0;
  std::memcpy(&version, data + 4, 2);
  std::memcpy(&stored_kind, data + 6, 2);
  std::memcpy(&len, data + 8, 8);
  if (version != kSerialVersion)
    return Status::error(name + " bytes: unsupported format version " + std::to_string(version) +
                         " (this build reads version " + std::to_string(kSerialVersion) + ")");
  if (stored_kind != static_cast<uint16_t>(kind))
    return Status::error(name + " bytes: expected a " + name + " record, found " +
                         kind_name(static_cast<SerialKind>(stored_kind)));
  const size_t body = size - kSerialHeaderBytes - kSerialTrailerBytes;
  if (len != body)
    return Status::error(name + " bytes: expected " + std::to_string(len) +
                         " payload bytes, found " + std::to_string(body) +
                         (len > body ? " (truncated)" : ""));
  uint32_t stored_crc = 0;
  std::memcpy(&stored_crc, data + kSerialHeaderBytes + body, 4);
  if (crc32(data, kSerialHeaderBytes + body) != stored_crc)
    return Status::error(name + " bytes: checksum mismatch (corrupted data)");
  payload = Reader(data + kSerialHeaderBytes, body);
  return Status::success();
}

Status invalid(SerialKind kind, const std::string& what) {
  return Status::error(std::string(kind_name(kind)) + " bytes: " + what);
}

// Decodes with `read(reader)` (false when a read failed) then checks the
// reader consumed exactly the payload.
template <class Read>
Status decode(const uint8_t* data, size_t size, SerialKind kind, Read read) {
  Reader r(nullptr, 0);
  Status st = open_frame(data, size, kind, r);
  if (!st.ok()) return st;
  Status inner = Status::success();
  if (!read(r, inner)) {
    if (!inner.ok()) return inner;
    return invalid(kind, r.error());
  }
  st = r.finish();
  if (!st.ok()) return invalid(kind, st.message);
  return inner;
}

std::string mismatch(const char* what, size_t expected, size_t found) {
  return std::string(what) + ": expected " + std::to_string(expected) + ", found " +
         std::to_string(found);
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t size) {
  const auto& t = crc_table();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// ---------------------------------------------------------------------------
// DensityClassifier

std::vector<uint8_t> to_bytes(const DensityClassifier& c) {
  Writer w(SerialKind::kClassifier);
  w.put<uint64_t>(c.embedding_dim);
  w.put<uint64_t>(c.num_bits);
  w.put<uint64_t>(c.seed);
  w.put<uint64_t>(c.num_stability_seeds);
  w.put_bool(c.skip_isolation);
  w.put_bool(c.hyperplanes.has_value());
  if (c.hyperplanes) {
    w.put_size(c.hyperplanes->rows);
    w.put_size(c.hyperplanes->cols);
    w.put_vec(c.hyperplanes->data);
  }
  w.put_vec(c.eigenvalues);
  w.put<float>(c.stage1_variance_explained);
  w.put_vec(c.bucket_ids);
  w.put_vec(c.bucket_sizes);
  w.put<uint64_t>(c.num_buckets);
  w.put_vec(c.centroid_similarities);
  w.put_vec(c.isolation_scores);
  w.put_vec(c.stability_scores);
  w.put_bool(c.fitted);
  return w.finish();
}

Status from_bytes(const uint8_t* data, size_t size, DensityClassifier& c) {
  constexpr SerialKind kind = SerialKind::kClassifier;
  return decode(data, size, kind, [&](Reader& r, Status& inner) {
    c = DensityClassifier{};
    bool has_planes = false;
    if (!(r.get(c.embedding_dim, "embedding_dim") && r.get(c.num_bits, "num_bits") &&
          r.get(c.seed, "seed") && r.get(c.num_stability_seeds, "num_stability_seeds") &&
          r.get_bool(c.skip_isolation, "skip_isolation") &&
          r.get_bool(has_planes, "hyperplanes flag")))
      return false;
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
    if (!(r.get_vec(c.eigenvalues, "eigenvalues") &&
          r.get(c.stage1_variance_explained, "stage1_variance_explained") &&
          r.get_vec(c.bucket_ids, "bucket_ids") && r.get_vec(c.bucket_sizes, "bucket_sizes") &&
          r.get(c.num_buckets, "num_buckets") &&
          r.get_vec(c.centroid_similarities, "centroid_similarities") &&
          r.get_vec(c.isolation_scores, "isolation_scores") &&
          r.get_vec(c.stability_scores, "stability_scores") && r.get_bool(c.fitted, "fitted")))
      return false;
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

std::vector<uint8_t> to_bytes(const DensityReport& x) {
  Writer w(SerialKind::kReport);
  w.put(x.corpus_size);
  w.put(x.num_buckets);
  w.put(x.stage1_variance_explained);
  w.put(x.mean_bucket_size);
  w.put(x.median_bucket_size);
  w.put(x.max_bucket_size);
  w.put(x.mean_centroid_similarity);
  w.put(x.mean_isolation_score);
  w.put(x.mean_stability_score);
  return w.finish();
}

Status from_bytes(const uint8_t* data, size_t size, DensityReport& x) {
  return decode(data, size, SerialKind::kReport, [&](Reader& r, Status&) {
    return r.get(x.corpus_size, "corpus_size") && r.get(x.num_buckets, "num_buckets") &&
           r.get(x.stage1_variance_explained, "stage1_variance_explained") &&
           r.get(x.mean_bucket_size, "mean_bucket_size") &&
           r.get(x.median_bucket_size, "median_bucket_size") &&
           r.get(x.max_bucket_size, "max_bucket_size") &&
           r.get(x.mean_centroid_similarity, "mean_centroid_similarity") &&
           r.get(x.mean_isolation_score, "mean_isolation_score") &&
           r.get(x.mean_stability_score, "mean_stability_score");
  });
}

std::vector<uint8_t> to_bytes(const BitDepthStats& x) {
  Writer w(SerialKind::kBitDepthStats);
  w.put(x.bits);
  w.put(x.num_buckets);
  w.put(x.max_bucket_size);
  w.put(x.median_bucket_size);
  w.put(x.min_bucket_size);
  w.put(x.mean_bucket_size);
  w.put(x.buckets_over_1000);
  w.put(x.buckets_under_10);
  return w.finish();
}

Status from_bytes(const uint8_t* data, size_t size, BitDepthStats& x) {
  return decode(data, size, SerialKind::kBitDepthStats, [&](Reader& r, Status&) {
    return r.get(x.bits, "bits") && r.get(x.num_buckets, "num_buckets") &&
           r.get(x.max_bucket_size, "max_bucket_size") &&
           r.get(x.median_bucket_size, "median_bucket_size") &&
           r.get(x.min_bucket_size, "min_bucket_size") &&
           r.get(x.mean_bucket_size, "mean_bucket_size") &&
           r.get(x.buckets_over_1000, "buckets_over_1000") &&
           r.get(x.buckets_under_10, "buckets_under_10");
  });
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

std::vector<uint8_t> to_bytes(const BridgePersistence& x) {
  Writer w(SerialKind::kBridgePersistence);
  w.put_size(x.n_items);
  w.put_size(x.num_bits);
  w.put_vec(x.bridge_persistence);
  w.put_vec(x.max_bridge_depth);
  w.put_vec(x.min_bridge_depth);
  w.put_vec(x.bridge_ratio);
  w.put_vec(x.bridges_per_depth);
  w.put_vec(x.pairs_per_depth);
  w.put_vec(x.buckets_per_depth);
  w.put(x.relative_threshold);
  const PairMasks& pm = x.pairs;
  w.put<uint32_t>(pm.num_depths);
  w.put<uint32_t>(pm.extra_depths);
  w.put_vec(pm.fine_ids);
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
    if (!(r.get_size(x.n_items, "n_items") && r.get_size(x.num_bits, "num_bits") &&
          r.get_vec(x.bridge_persistence, "bridge_persistence") &&
          r.get_vec(x.max_bridge_depth, "max_bridge_depth") &&
          r.get_vec(x.min_bridge_depth, "min_bridge_depth") &&
          r.get_vec(x.bridge_ratio, "bridge_ratio") &&
          r.get_vec(x.bridges_per_depth, "bridges_per_depth") &&
          r.get_vec(x.pairs_per_depth, "pairs_per_depth") &&
          r.get_vec(x.buckets_per_depth, "buckets_per_depth") &&
          r.get(x.relative_threshold, "relative_threshold") &&
          r.get(pm.num_depths, "pair depth count") && r.get(pm.extra_depths, "extra depths") &&
          r.get_vec(pm.fine_ids, "fine bucket ids") && r.get(width, "mask width")))
      return false;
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

std::vector<uint8_t> to_bytes(const MultiResolutionAnalysis& x) {
  Writer w(SerialKind::kMultiResolution);
  w.put_vec(x.recovery_depth);
  w.put_vec(x.recovery_ratio);
  w.put_vec(x.buckets_per_depth);
  w.put_vec(x.mean_size_per_depth);
  w.put_size(x.n_items);
  w.put_size(x.num_bits);
  w.put(x.dense_threshold);
  return w.finish();
}

Status from_bytes(const uint8_t* data, size_t size, MultiResolutionAnalysis& x) {
  constexpr SerialKind kind = SerialKind::kMultiResolution;
  return decode(data, size, kind, [&](Reader& r, Status& inner) {
    x = MultiResolutionAnalysis{};
    if (!(r.get_vec(x.recovery_depth, "recovery_depth") &&
          r.get_vec(x.recovery_ratio, "recovery_ratio") &&
          r.get_vec(x.buckets_per_depth, "buckets_per_depth") &&
          r.get_vec(x.mean_size_per_depth, "mean_size_per_depth") &&
          r.get_size(x.n_items, "n_items") && r.get_size(x.num_bits, "num_bits") &&
          r.get(x.dense_threshold, "dense_threshold")))
      return false;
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
