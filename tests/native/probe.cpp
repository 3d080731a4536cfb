// Command-line probe over core pieces that have no Python entry point of their
// own (the random source and the worker pool). Driven by tests/test_random.py
// and tests/test_pool.py, which compile it against the core sources.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "compute/blas.hpp"
#include "compute/pool.hpp"
#include "compute/random.hpp"

using zem::RandomSource;

static uint32_t f2u(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

static uint64_t arg(char** argv, int i) { return std::strtoull(argv[i], nullptr, 10); }

// Sum over i of i*i computed in parallel chunks, written by index.
static uint64_t pool_checksum(size_t n, size_t chunk) {
  std::vector<uint64_t> out(n, 0);
  zem::compute::parallel_for(n, chunk, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) out[i] = static_cast<uint64_t>(i) * i;
  });
  uint64_t s = 0;
  for (uint64_t v : out) s += v;
  return s;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  if (cmd == "u32") {  // seed count [skip]
    RandomSource r = RandomSource::from_seed(arg(argv, 2));
    for (uint64_t i = 0; i < arg(argv, 3); ++i) std::printf("%u\n", r.next_u32());
  } else if (cmd == "u64") {  // seed skip_words count
    RandomSource r = RandomSource::from_seed(arg(argv, 2));
    for (uint64_t i = 0; i < arg(argv, 3); ++i) r.next_u32();
    for (uint64_t i = 0; i < arg(argv, 4); ++i) std::printf("%llu\n", (unsigned long long)r.next_u64());
  } else if (cmd == "unit") {  // seed count
    RandomSource r = RandomSource::from_seed(arg(argv, 2));
    for (uint64_t i = 0; i < arg(argv, 3); ++i) std::printf("%u\n", f2u(r.uniform_unit()));
  } else if (cmd == "index") {  // seed (low high)...
    RandomSource r = RandomSource::from_seed(arg(argv, 2));
    for (int i = 3; i + 1 < argc; i += 2)
      std::printf("%llu\n", (unsigned long long)r.uniform_index(arg(argv, i), arg(argv, i + 1)));
  } else if (cmd == "hyper") {  // seed dim b, then the words left over
    RandomSource r = RandomSource::from_seed(arg(argv, 2));
    zem::Matrix m = zem::generate_random_hyperplanes(arg(argv, 3), r, arg(argv, 4));
    std::printf("%zu %zu\n", m.rows, m.cols);
    for (float v : m.data) std::printf("%u\n", f2u(v));
    std::printf("next %u\n", r.next_u32());
  } else if (cmd == "threads") {
    std::printf("%zu\n", zem::compute::num_threads());
  } else if (cmd == "pool") {  // n chunk
    std::printf("%llu\n", (unsigned long long)pool_checksum(arg(argv, 2), arg(argv, 3)));
  } else if (cmd == "pool_error") {
    try {
      zem::compute::parallel_for(10000, 7, [](size_t b, size_t) {
        if (b == 700) throw std::runtime_error("task 700 failed");
      });
      std::printf("no error\n");
    } catch (const std::exception& e) {
      std::printf("caught: %s\n", e.what());
    }
    std::printf("%llu\n", (unsigned long long)pool_checksum(1000, 3));  // the pool still works
  } else if (cmd == "pool_nested") {
    std::atomic<uint64_t> total{0};
    zem::compute::parallel_for(64, 1, [&](size_t b, size_t) {
      total += pool_checksum(100 + b, 5);
    });
    std::printf("%llu\n", (unsigned long long)total.load());
  } else if (cmd == "pool_concurrent") {  // callers on two threads outside the pool
    std::atomic<int> wrong{0};
    auto caller = [&] {
      for (int r = 0; r < 200; ++r)
        if (pool_checksum(20000, 7) != 20000ull * 19999 * 39999 / 6) ++wrong;
    };
    std::thread a(caller), b(caller);
    a.join();
    b.join();
    std::printf("wrong %d\n", wrong.load());
  } else if (cmd == "pool_fork") {
    uint64_t parent = pool_checksum(100000, 10);
    pid_t pid = fork();
    if (pid == 0) {
      uint64_t child = pool_checksum(100000, 10);
      std::printf("child %llu\n", (unsigned long long)child);
      std::fflush(stdout);
      _exit(child == parent ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("parent %llu exit %d\n", (unsigned long long)parent,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  } else if (cmd == "gemm") {  // m k n: prints checksum bits of a*b^T
    size_t m = arg(argv, 2), k = arg(argv, 3), n = arg(argv, 4);
    RandomSource r = RandomSource::from_seed(7);
    std::vector<float> a(m * k), b(n * k), c(m * n);
    for (float& v : a) v = r.uniform_unit();
    for (float& v : b) v = r.uniform_unit();
    zem::compute::gemm_abt(a.data(), m, k, b.data(), n, c.data());
    for (float v : c) std::printf("%u\n", f2u(v));
  } else if (cmd == "gram") {  // m k: a (m x k) values then a^T a, as bit patterns
    size_t m = arg(argv, 2), k = arg(argv, 3);
    RandomSource r = RandomSource::from_seed(8);
    std::vector<float> a(m * k), c(k * k);
    for (float& v : a) v = r.uniform_unit();
    zem::compute::gram_ata(a.data(), m, k, c.data());
    for (float v : a) std::printf("%u\n", f2u(v));
    for (float v : c) std::printf("%u\n", f2u(v));
  } else if (cmd == "svd") {  // n: reconstruct u*diag(s)*vt of a random matrix, print max error
    size_t n = arg(argv, 2);
    RandomSource r = RandomSource::from_seed(9);
    std::vector<float> a(n * n), u(n * n), s(n), vt(n * n);
    for (float& v : a) v = r.uniform_unit();
    int info = zem::compute::svd_square(a.data(), n, u.data(), s.data(), vt.data());
    double err = 0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        double acc = 0;
        for (size_t t = 0; t < n; ++t) acc += (double)u[i * n + t] * s[t] * vt[t * n + j];
        double d = acc - a[i * n + j];
        if (d < 0) d = -d;
        if (d > err) err = d;
      }
    std::printf("%d %g %d\n", info, err, (int)(n < 2 || s[0] >= s[n - 1]));
  } else {
    return 2;
  }
  return 0;
}
