// Building the compressed graph from edge lists, and the graph-level
// measures of a partition.
#include "communities/graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "compute/pool.hpp"

namespace zem {
namespace {

constexpr size_t kRowChunk = 1024;
constexpr size_t kEntryChunk = size_t{1} << 16;
// Entries per part of the scatter at least, and table cells per entry at
// most (a part's table has one cell per node): parts pay off only when
// they have many entries to place.
constexpr size_t kMinPartEntries = size_t{1} << 16;
constexpr size_t kMaxCellsPerEntry = 2;
constexpr double kLargestWeight = std::numeric_limits<double>::max();

std::string entry_text(size_t e, int64_t u, int64_t v) {
  return "edge " + std::to_string(e) + " (" + std::to_string(u) + ", " + std::to_string(v) + ")";
}

Status check_entry(size_t n, const int64_t* src, const int64_t* dst, const double* weight,
                   size_t e) {
  const int64_t limit = static_cast<int64_t>(n);
  const int64_t u = src[e];
  const int64_t v = dst[e];
  if (u < 0 || v < 0 || u >= limit || v >= limit)
    return Status::error(ErrorKind::kInvalidArgument,
                         entry_text(e, u, v) + ": node index out of range for n=" +
                             std::to_string(n));
  if (u == v)
    return Status::error(ErrorKind::kInvalidArgument,
                         entry_text(e, u, v) + ": self-loops are not accepted");
  if (weight != nullptr) {
    const double w = weight[e];
    if (!(w >= 0.0) || std::isinf(w))
      return Status::error(ErrorKind::kInvalidArgument,
                           entry_text(e, u, v) + ": weight " + std::to_string(w) +
                               " is not a finite non-negative number");
  }
  return Status::success();
}

// The first bad entry in entry order: every chunk finds its own first one,
// the smallest of those is reported.
Status check_entries(size_t n, const int64_t* src, const int64_t* dst, const double* weight,
                     size_t count) {
  const uint64_t limit = n;
  const size_t chunks = (count + kEntryChunk - 1) / kEntryChunk;
  std::vector<size_t> first_bad(chunks, count);
  compute::parallel_for(chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c) {
      const size_t end = std::min(count, (c + 1) * kEntryChunk);
      for (size_t e = c * kEntryChunk; e < end; ++e) {
        // Negative indices wrap to values above any node count.
        const bool nodes_ok = static_cast<uint64_t>(src[e]) < limit &&
                              static_cast<uint64_t>(dst[e]) < limit && src[e] != dst[e];
        const bool weight_ok =
            weight == nullptr || (weight[e] >= 0.0 && weight[e] <= kLargestWeight);
        if (!nodes_ok || !weight_ok) {
          first_bad[c] = e;
          break;
        }
      }
    }
  });
  for (size_t e : first_bad)
    if (e < count) return check_entry(n, src, dst, weight, e);
  return Status::success();
}

// The halves of entries [lo, hi) that land in each row, counted in `row`
// (zeroed first) so that one part's counts never meet another's.
template <class Count>
void count_part(const int64_t* src, const int64_t* dst, size_t lo, size_t hi, Count* row,
                size_t n) {
  std::fill(row, row + n, Count{0});
  for (size_t e = lo; e < hi; ++e) {
    ++row[static_cast<size_t>(src[e])];
    ++row[static_cast<size_t>(dst[e])];
  }
}

// Both halves of every entry, scattered into rows in entry order: the
// entries are cut into `parts` consecutive ranges, each counting its halves
// per node in its own table; a node's row then holds part 0's halves first,
// then part 1's, ..., each part's in entry order: entry order whatever the
// number of parts. `Count` holds the length of any row.
template <class Count>
void scatter_halves(size_t n, const int64_t* src, const int64_t* dst, const double* weight,
                    size_t count, double scale, size_t parts, std::vector<size_t>& start,
                    EdgeArray<uint32_t>& raw_neighbor, EdgeArray<double>& raw_weight) {
  const size_t per_part = (count + parts - 1) / parts;
  auto part_begin = [&](size_t p) { return std::min(count, p * per_part); };
  EdgeArray<Count> table(parts * n);
  compute::parallel_for(parts, 1, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p)
      count_part(src, dst, part_begin(p), part_begin(p + 1), table.data() + p * n, n);
  });
  // Every part's count becomes its offset inside the node's row.
  start.assign(n + 1, 0);
  compute::parallel_for(n, kRowChunk * 8, [&](size_t lo, size_t hi) {
    std::vector<Count> run(hi - lo, Count{0});
    for (size_t p = 0; p < parts; ++p) {
      Count* row = table.data() + p * n;
      for (size_t i = lo; i < hi; ++i) {
        const Count c = row[i];
        row[i] = run[i - lo];
        run[i - lo] += c;
      }
    }
    for (size_t i = lo; i < hi; ++i) start[i + 1] = run[i - lo];
  });
  for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  raw_neighbor.resize(start[n]);
  raw_weight.resize(start[n]);
  compute::parallel_for(parts, 1, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      Count* fill = table.data() + p * n;
      for (size_t e = part_begin(p), end = part_begin(p + 1); e < end; ++e) {
        const size_t u = static_cast<size_t>(src[e]);
        const size_t v = static_cast<size_t>(dst[e]);
        const double w = (weight != nullptr ? weight[e] : 1.0) * scale;
        const size_t pu = start[u] + fill[u]++;
        raw_neighbor[pu] = static_cast<uint32_t>(v);
        raw_weight[pu] = w;
        const size_t pv = start[v] + fill[v]++;
        raw_neighbor[pv] = static_cast<uint32_t>(u);
        raw_weight[pv] = w;
      }
    }
  });
}

}  // namespace

CsrGraph compact_rows(const std::vector<size_t>& start, const std::vector<size_t>& kept,
                      const EdgeArray<uint32_t>& neighbor, const EdgeArray<double>& weight) {
  const size_t n = kept.size();
  CsrGraph g;
  g.n = n;
  g.offsets.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) g.offsets[i + 1] = g.offsets[i] + kept[i];
  g.neighbor.resize(g.offsets[n]);
  g.weight.resize(g.offsets[n]);
  g.loop.assign(n, 0.0);
  compute::parallel_for(n, kRowChunk, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      std::copy_n(neighbor.begin() + static_cast<ptrdiff_t>(start[i]), kept[i],
                  g.neighbor.begin() + static_cast<ptrdiff_t>(g.offsets[i]));
      std::copy_n(weight.begin() + static_cast<ptrdiff_t>(start[i]), kept[i],
                  g.weight.begin() + static_cast<ptrdiff_t>(g.offsets[i]));
    }
  });
  return g;
}

Result<CsrGraph> graph_from_edges(size_t n, const int64_t* src, const int64_t* dst,
                                  const double* weight, size_t count, EdgeReading reading) {
  // Labels are 32-bit and 2^32 - 1 marks "none" in the working tables.
  if (n >= (size_t{1} << 32))
    return Status::error(ErrorKind::kInvalidArgument,
                         "n=" + std::to_string(n) + " exceeds the largest supported node count " +
                             std::to_string((size_t{1} << 32) - 1));
  Status status = check_entries(n, src, dst, weight, count);
  if (!status.ok()) return status;
  const double scale = reading == EdgeReading::kMatrix ? 0.5 : 1.0;

  size_t parts = std::min(compute::num_threads(), count / kMinPartEntries);
  if (n > 0) parts = std::min(parts, kMaxCellsPerEntry * count / n);
  parts = std::max<size_t>(parts, 1);
  std::vector<size_t> start;
  EdgeArray<uint32_t> raw_neighbor;
  EdgeArray<double> raw_weight;
  if (2 * count <= std::numeric_limits<uint32_t>::max()) {
    scatter_halves<uint32_t>(n, src, dst, weight, count, scale, parts, start, raw_neighbor,
                             raw_weight);
  } else {
    scatter_halves<size_t>(n, src, dst, weight, count, scale, parts, start, raw_neighbor,
                           raw_weight);
  }

  // Sort every row by neighbour (stable: repeated pairs are summed in entry
  // order) and merge repeats in place; `kept` is the merged length.
  std::vector<size_t> kept(n, 0);
  compute::parallel_for(n, kRowChunk, [&](size_t lo, size_t hi) {
    std::vector<uint32_t> order;
    std::vector<uint32_t> nb;
    std::vector<double> wt;
    for (size_t i = lo; i < hi; ++i) {
      const size_t b = start[i];
      const size_t len = start[i + 1] - b;
      order.resize(len);
      std::iota(order.begin(), order.end(), 0u);
      std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        return raw_neighbor[b + x] < raw_neighbor[b + y];
      });
      nb.clear();
      wt.clear();
      for (uint32_t x : order) {
        const uint32_t j = raw_neighbor[b + x];
        if (!nb.empty() && nb.back() == j) {
          wt.back() += raw_weight[b + x];
        } else {
          nb.push_back(j);
          wt.push_back(raw_weight[b + x]);
        }
      }
      std::copy(nb.begin(), nb.end(), raw_neighbor.begin() + static_cast<ptrdiff_t>(b));
      std::copy(wt.begin(), wt.end(), raw_weight.begin() + static_cast<ptrdiff_t>(b));
      kept[i] = nb.size();
    }
  });

  return compact_rows(start, kept, raw_neighbor, raw_weight);
}

CsrGraph graph_from_adjacency(const AdjacencyList& adjacency) {
  CsrGraph g;
  g.n = adjacency.size();
  g.offsets.assign(g.n + 1, 0);
  for (size_t i = 0; i < g.n; ++i) g.offsets[i + 1] = g.offsets[i] + adjacency[i].size();
  g.neighbor.resize(g.offsets[g.n]);
  g.weight.resize(g.offsets[g.n]);
  g.loop.assign(g.n, 0.0);
  // Rows sorted by neighbour, as graph_from_edges leaves them: the same
  // graph then gives the same communities whichever way it came in.
  compute::parallel_for(g.n, kRowChunk, [&](size_t lo, size_t hi) {
    NodeList row;
    for (size_t i = lo; i < hi; ++i) {
      row = adjacency[i];
      std::stable_sort(row.begin(), row.end(),
                       [](const Neighbor& x, const Neighbor& y) { return x.index < y.index; });
      size_t pos = g.offsets[i];
      for (const Neighbor& e : row) {
        g.neighbor[pos] = e.index;
        g.weight[pos++] = static_cast<double>(e.weight);
      }
    }
  });
  return g;
}

std::vector<double> node_degrees(const CsrGraph& g) {
  std::vector<double> degree(g.n);
  compute::parallel_for(g.n, kRowChunk, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      double k = 0.0;
      for (size_t e = g.begin(i); e < g.end(i); ++e) k += g.weight[e];
      degree[i] = k + g.loop[i];
    }
  });
  return degree;
}

double modularity(const CsrGraph& g, const std::vector<uint32_t>& labels, double gamma) {
  const size_t n = g.n;
  const std::vector<double> degree = node_degrees(g);
  const size_t chunks = (n + kRowChunk - 1) / kRowChunk;
  std::vector<double> inside(chunks, 0.0);
  compute::parallel_for(chunks, 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c) {
      double s = 0.0;
      const size_t end = std::min(n, (c + 1) * kRowChunk);
      for (size_t i = c * kRowChunk; i < end; ++i) {
        s += g.loop[i];
        for (size_t e = g.begin(i); e < g.end(i); ++e)
          if (labels[g.neighbor[e]] == labels[i]) s += g.weight[e];
      }
      inside[c] = s;
    }
  });
  double total = 0.0;
  for (double k : degree) total += k;
  if (!(total > 0.0)) return 0.0;
  std::vector<double> tot(n, 0.0);
  for (size_t i = 0; i < n; ++i) tot[labels[i]] += degree[i];
  double in_sum = 0.0;
  for (double s : inside) in_sum += s;
  double square_sum = 0.0;
  for (double t : tot) square_sum += (t / total) * (t / total);
  return in_sum / total - gamma * square_sum;
}

uint32_t split_and_renumber(const CsrGraph& g, std::vector<uint32_t>& labels) {
  const size_t n = g.n;
  constexpr uint32_t kUnseen = 0xffffffffu;
  // Members of every community in ascending node order (a counting sort).
  std::vector<size_t> member_start(n + 1, 0);
  for (size_t i = 0; i < n; ++i) ++member_start[labels[i] + 1];
  for (size_t c = 0; c < n; ++c) member_start[c + 1] += member_start[c];
  std::vector<uint32_t> members(n);
  {
    std::vector<size_t> fill(member_start.begin(), member_start.end() - 1);
    for (size_t i = 0; i < n; ++i) members[fill[labels[i]]++] = static_cast<uint32_t>(i);
  }
  // Parts by breadth-first search inside each community (communities in
  // parallel: a search only writes the entries of its own community), started
  // from the members in ascending order, so that every part is named by its
  // smallest member node.
  std::vector<uint32_t> present;
  for (size_t c = 0; c < n; ++c)
    if (member_start[c + 1] > member_start[c]) present.push_back(static_cast<uint32_t>(c));
  std::vector<uint32_t> seed(n, kUnseen);
  const size_t chunk = std::clamp<size_t>(present.size() / (8 * compute::num_threads()), 1, 64);
  compute::parallel_for(present.size(), chunk, [&](size_t lo, size_t hi) {
    std::vector<uint32_t> queue;
    for (size_t p = lo; p < hi; ++p) {
      const uint32_t c = present[p];
      for (size_t m = member_start[c]; m < member_start[c + 1]; ++m) {
        const uint32_t s = members[m];
        if (seed[s] != kUnseen) continue;
        seed[s] = s;
        queue.assign(1, s);
        for (size_t q = 0; q < queue.size(); ++q) {
          const uint32_t v = queue[q];
          for (size_t e = g.begin(v); e < g.end(v); ++e) {
            const uint32_t u = g.neighbor[e];
            if (seed[u] == kUnseen && labels[u] == labels[v] && g.weight[e] > 0.0) {
              seed[u] = s;
              queue.push_back(u);
            }
          }
        }
      }
    }
  });
  // Parts numbered by size, largest first, ties by smallest member node.
  std::vector<uint32_t> size(n, 0);
  for (uint32_t s : seed) ++size[s];
  std::vector<uint32_t> order;
  for (size_t s = 0; s < n; ++s)
    if (size[s] > 0) order.push_back(static_cast<uint32_t>(s));
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return size[a] > size[b]; });
  std::vector<uint32_t> id(n);
  for (size_t pos = 0; pos < order.size(); ++pos) id[order[pos]] = static_cast<uint32_t>(pos);
  for (size_t i = 0; i < n; ++i) labels[i] = id[seed[i]];
  return static_cast<uint32_t>(order.size());
}

}  // namespace zem
