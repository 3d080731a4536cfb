// Template definitions of fit_support.hpp.
#pragma once

#include <vector>

#include "compute/pool.hpp"

namespace zem::fits {

template <class F>
void run_tasks_by_size(const std::vector<size_t>& sizes, size_t large, F&& body) {
  std::vector<size_t> small;
  small.reserve(sizes.size());
  for (size_t t = 0; t < sizes.size(); ++t) {
    if (sizes[t] >= large) {
      body(t);
    } else {
      small.push_back(t);
    }
  }
  if (small.size() == 1) {
    body(small[0]);
    return;
  }
  compute::parallel_for_each(small.size(), [&](size_t i) { body(small[i]); }, 1);
}

}  // namespace zem::fits
