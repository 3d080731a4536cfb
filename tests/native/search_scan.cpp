// Leaf-grouped batch search against the per-query path, bit for bit.
//
//   zem_native_search_scan PATH QUERIES LAZY CACHE K NPROBE ADAPTIVE MIN MAX
//
// QUERIES is a raw float32 file of nq x dim values. The reference is every
// query searched on its own (a single query takes the per-query path). The
// grouped search then runs the whole batch under every way of cutting the
// work in a table (routing blocks of one query up to the whole batch, score
// budgets from nothing, which puts each query in a run of its own, up to
// everything, eager tasks of one query up to many) and must give the same
// ids, scores and routing statistics, byte for byte. Prints
// "ok <configurations> <nq>", or "error <message>" when the reference fails
// (then every configuration must fail too), or FAIL and exit 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "search/leaf_groups.hpp"
#include "search/searcher.hpp"

using namespace zem::search;

namespace {

struct Out {
  std::vector<int64_t> ids;
  std::vector<float> scores;
  std::vector<QueryStats> stats;
};

bool same_stats(const QueryStats& a, const QueryStats& b) {
  return a.leaves_probed == b.leaves_probed && a.candidates_scored == b.candidates_scored &&
         std::memcmp(&a.min_margin, &b.min_margin, 4) == 0 &&
         a.effective_nprobe == b.effective_nprobe;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr, "usage: PATH QUERIES LAZY CACHE K NPROBE ADAPTIVE MIN MAX\n");
    return 2;
  }
  Searcher s;
  zem::Status st = open_searcher(argv[1], std::atoi(argv[3]) != 0, std::strtoull(argv[4], 0, 10), s);
  if (!st.ok()) {
    std::printf("FAIL open: %s\n", st.message.c_str());
    return 1;
  }
  std::vector<float> queries;
  if (FILE* f = std::fopen(argv[2], "rb")) {
    float v;
    while (std::fread(&v, 4, 1, f) == 1) queries.push_back(v);
    std::fclose(f);
  }
  const size_t dim = s.dim;
  const size_t nq = dim == 0 ? 0 : queries.size() / dim;
  SearchParams p;
  p.k = std::strtoull(argv[5], 0, 10);
  p.nprobe = std::strtoull(argv[6], 0, 10);
  p.adaptive = std::atoi(argv[7]) != 0;
  p.min_probes = std::strtoull(argv[8], 0, 10);
  p.max_probes = std::strtoull(argv[9], 0, 10);

  Out ref{std::vector<int64_t>(nq * p.k), std::vector<float>(nq * p.k),
          std::vector<QueryStats>(nq)};
  std::string ref_error;
  for (size_t q = 0; q < nq && ref_error.empty(); ++q) {
    RoutingStats one;
    st = search_batch(s, queries.data() + q * dim, 1, p, ref.ids.data() + q * p.k,
                      ref.scores.data() + q * p.k, &one);
    if (!st.ok()) {
      ref_error = st.message;
      break;
    }
    ref.stats[q] = {one.leaves_probed[0], one.candidates_scored[0], one.min_margin[0],
                    one.effective_nprobe[0]};
  }

  const size_t blocks[] = {1, 3, size_t{1} << 20};
  const size_t budgets[] = {0, 50, size_t{32} << 20};
  const size_t tasks[] = {1, 64};
  size_t configs = 0;
  for (size_t block : blocks) {
    for (size_t budget : budgets) {
      for (size_t task : tasks) {
        GroupLimits limits{block, budget, task};
        Out got{std::vector<int64_t>(nq * p.k), std::vector<float>(nq * p.k),
                std::vector<QueryStats>(nq)};
        WorkTally tally;
        st = search_grouped(s, queries.data(), nq, p, got.ids.data(), got.scores.data(),
                            got.stats.data(), tally, limits);
        if (!ref_error.empty() || !st.ok()) {
          if (ref_error.empty() || st.ok()) {
            std::printf("FAIL block %zu budget %zu task %zu: per query '%s', grouped '%s'\n",
                        block, budget, task, ref_error.c_str(), st.message.c_str());
            return 1;
          }
          ++configs;
          continue;
        }
        for (size_t q = 0; q < nq; ++q) {
          if (std::memcmp(got.ids.data() + q * p.k, ref.ids.data() + q * p.k, p.k * 8) != 0 ||
              std::memcmp(got.scores.data() + q * p.k, ref.scores.data() + q * p.k, p.k * 4) != 0 ||
              !same_stats(got.stats[q], ref.stats[q])) {
            std::printf("FAIL block %zu budget %zu task %zu: query %zu differs\n", block, budget,
                        task, q);
            return 1;
          }
        }
        ++configs;
      }
    }
  }
  if (!ref_error.empty()) {
    std::printf("error %s\n", ref_error.c_str());
  } else {
    std::printf("ok %zu %zu\n", configs, nq);
  }
  return 0;
}
