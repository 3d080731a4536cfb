// Aggregation by prefix sums: members grouped by community with a counting
// sort, every super-node's row built into a slot of its worst-case length
// (the summed row lengths of its members), then the rows compacted.
#include "communities/aggregate.hpp"

#include <algorithm>

#include "communities/scratch.hpp"
#include "compute/pool.hpp"

namespace zem {

DenseLabels densify(const std::vector<uint32_t>& labels) {
  constexpr uint32_t kNone = 0xffffffffu;
  DenseLabels out;
  out.dense.resize(labels.size());
  uint32_t top = 0;
  for (uint32_t l : labels) top = l > top ? l : top;
  std::vector<uint32_t> map(labels.empty() ? 0 : size_t{top} + 1, kNone);
  for (size_t i = 0; i < labels.size(); ++i) {
    uint32_t& m = map[labels[i]];
    if (m == kNone) m = out.count++;
    out.dense[i] = m;
  }
  return out;
}

CsrGraph aggregate(const CsrGraph& g, const std::vector<uint32_t>& labels, uint32_t count,
                   AccumulatorPool& scratch) {
  const size_t n = g.n;
  const size_t c_n = count;
  std::vector<size_t> member_start(c_n + 1, 0);
  for (size_t i = 0; i < n; ++i) ++member_start[labels[i] + 1];
  for (size_t c = 0; c < c_n; ++c) member_start[c + 1] += member_start[c];
  std::vector<uint32_t> members(n);
  {
    std::vector<size_t> fill(member_start.begin(), member_start.end() - 1);
    for (size_t i = 0; i < n; ++i) members[fill[labels[i]]++] = static_cast<uint32_t>(i);
  }
  std::vector<size_t> slot(c_n + 1, 0);
  size_t longest = 0;
  for (size_t c = 0; c < c_n; ++c) {
    size_t len = 0;
    for (size_t m = member_start[c]; m < member_start[c + 1]; ++m)
      len += g.end(members[m]) - g.begin(members[m]);
    slot[c + 1] = slot[c] + len;
    longest = std::max(longest, len);
  }
  const size_t capacity = std::min(longest, c_n);

  EdgeArray<uint32_t> nb(slot[c_n]);
  EdgeArray<double> wt(slot[c_n]);
  std::vector<size_t> kept(c_n, 0);
  std::vector<double> loops(c_n, 0.0);
  // Few and large communities on the top levels: small chunks keep every
  // thread busy there.
  const size_t chunk = std::clamp<size_t>(c_n / (8 * compute::num_threads()), 1, 64);
  compute::parallel_for(c_n, chunk, [&](size_t lo, size_t hi) {
    auto acc = scratch.take();
    acc->fit(capacity);
    for (size_t c = lo; c < hi; ++c) {
      double loop = 0.0;
      for (size_t m = member_start[c]; m < member_start[c + 1]; ++m) {
        const uint32_t i = members[m];
        loop += g.loop[i];
        for (size_t e = g.begin(i); e < g.end(i); ++e) {
          const uint32_t t = labels[g.neighbor[e]];
          if (t == c) {
            loop += g.weight[e];
          } else {
            acc->add(t, g.weight[e]);
          }
        }
      }
      loops[c] = loop;
      const size_t len = acc->size();
      for (size_t s = 0; s < len; ++s) {
        nb[slot[c] + s] = acc->label(s);
        wt[slot[c] + s] = acc->weight(s);
      }
      kept[c] = len;
      acc->clear();
    }
  });

  CsrGraph out = compact_rows(slot, kept, nb, wt);
  out.loop = std::move(loops);
  return out;
}

}  // namespace zem
