// Small building blocks shared by the alternative fits: row scaling, row
// gathering and size-aware scheduling of independent per-group tasks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/classifier.hpp"
#include "density_classifier/normalize.hpp"

namespace zem::fits {

// Scales `row` (dim values) to unit length: the squared sum in float32 in
// component order; when positive every value is divided by its square root,
// otherwise the row is left as it is.
void scale_row_to_unit(float* row, size_t dim);

// The classifier a fit builds its new state in: `c`'s configuration plus the
// fields some fits leave as they were (hyperplanes, eigenvalues, variance
// explained), without the per-item sequences, which every fit replaces. The
// fit moves it into place only once complete, so one that runs out of memory
// half way leaves the classifier exactly as it was.
DensityClassifier staged_copy(const DensityClassifier& c);

// Throws std::bad_alloc when a b x dim float matrix cannot even be sized
// (b * dim * sizeof(float) overflows), so that an absurd count fails as an
// allocation before any state changes instead of wrapping a size.
void require_matrix_size(uint64_t b, uint64_t dim);

// Copies rows members[0..count) of x (dim columns) into a new count x dim
// row-major matrix, in the order given.
FloatBuffer gather_rows(const float* x, size_t dim, const size_t* members, size_t count);

// Runs body(t) for every task t of the given sizes, each exactly once. Tasks
// of at least `large` items run one after another on the calling thread (so
// their own kernels can use the whole pool); the rest are spread over the
// pool, one task per claim. Results must depend only on t.
template <class F>
void run_tasks_by_size(const std::vector<size_t>& sizes, size_t large, F&& body);

}  // namespace zem::fits

#include "density_classifier/fits/fit_support_inl.hpp"
