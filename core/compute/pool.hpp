// The process-wide worker pool.
//
// Created on first use; sized from the CPU affinity mask unless the
// environment variable ZEM_NUM_THREADS gives a positive count of at most
// max_threads(), or set_num_threads() chose another size. Work is split into
// fixed-size chunks claimed dynamically, so which thread runs a chunk varies
// but chunk boundaries never do: as long as each output element is written
// by one chunk, results do not depend on the thread count.
//
// - The calling thread works too while it waits.
// - A call made from inside a task runs inline (no nested fan-out, no deadlock).
// - Callers on several threads take turns, one job at a time, in the order
//   they arrived.
// - The first exception thrown by a task stops the claiming of further
//   chunks and is rethrown in the caller after every running chunk finished.
// - The caller's cancellation (compute/cancel.hpp) is checked between chunks
//   on every thread of the job, and while the caller waits for its turn or
//   for the workers; it surfaces as compute::Cancelled.
// - After fork() the child rebuilds the pool on its next call instead of
//   waiting for threads that do not exist there.
// - Tasks must never touch Python objects.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zem::compute {

// Number of threads a parallel call may use (workers + the caller).
size_t num_threads();

// Resizes the pool to `threads` (workers + the caller), clamped to
// [1, max_threads()]; waits for the running job to finish first.
void set_num_threads(size_t threads);

// The largest pool size accepted from the environment or set_num_threads:
// four threads per CPU, at least 64.
size_t max_threads();

// When ZEM_NUM_THREADS is set but unusable (not a positive integer, or above
// max_threads()), the sentence saying so and what the pool uses instead;
// empty otherwise.
std::string thread_setting_problem();

// Runs body(begin, end) over [0, n) in chunks of `chunk` indices (the last
// may be shorter). chunk 0 is treated as 1.
void parallel_for(size_t n, size_t chunk, const std::function<void(size_t begin, size_t end)>& body);

// Runs body(i) for every i in [0, n); `chunk` indices per claim.
template <class F>
void parallel_for_each(size_t n, F&& body, size_t chunk = 64) {
  parallel_for(n, chunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) body(i);
  });
}

// Returns {f(0), f(1), ..., f(n-1)} computed in parallel, in index order.
template <class T, class F>
std::vector<T> parallel_map(size_t n, F&& f, size_t chunk = 16) {
  std::vector<T> out(n);
  parallel_for(n, chunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out[i] = f(i);
  });
  return out;
}

}  // namespace zem::compute
