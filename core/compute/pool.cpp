// The process-wide worker pool (see pool.hpp).
//
// One job runs at a time (callers hold the interpreter lock, nested calls run
// inline, and run() serialises any other concurrent callers). A job is a range [0, n) cut into fixed chunks; workers and the
// caller claim chunk indices from an atomic counter until none are left.
#include "compute/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace zem::compute {
namespace {

thread_local bool t_in_task = false;

size_t threads_from_environment() {
  // A positive decimal count, spaces around it allowed ("8", " 8 "); anything
  // else ("0", "-2", "8x", "1.5", "") falls back to the CPU count. Counts
  // past 1024 are capped there.
  if (const char* env = std::getenv("ZEM_NUM_THREADS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    while (end != env && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
    if (end != env && *end == '\0' && v > 0) return static_cast<size_t>(v > 1024 ? 1024 : v);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc ? hc : 1;
}

struct Job {
  const std::function<void(size_t, size_t)>* body = nullptr;
  size_t n = 0;
  size_t chunk = 1;
  size_t num_chunks = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // first failure, guarded by Pool::mutex_
};

class Pool {
 public:
  // Starts up to threads - 1 workers. When the system refuses a thread (a
  // process or address-space limit, ZEM_NUM_THREADS set too high), the pool
  // keeps the workers it got: unwinding here would destroy a condition
  // variable the started workers wait on, and joinable std::threads.
  explicit Pool(size_t threads) {
    workers_.reserve(threads > 0 ? threads - 1 : 0);
    for (size_t i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { worker_loop(); });
      } catch (...) {
        break;
      }
    }
    size_ = workers_.size() + 1;
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
  }

  size_t size() const { return size_; }

  void run(Job& job) {
    // One job at a time: callers from two threads outside the pool (possible
    // for C++ users of the core) queue here instead of overwriting job_.
    std::lock_guard<std::mutex> serial(run_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      active_ = 0;
      ++generation_;
    }
    wake_.notify_all();
    work_on(job);
    std::unique_lock<std::mutex> lock(mutex_);
    // Every worker that joined this generation has to leave before the job
    // (a caller's stack object) goes away.
    done_.wait(lock, [&] { return active_ == 0; });
    job_ = nullptr;
  }

 private:
  void worker_loop() {
    uint64_t seen = 0;
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || (job_ != nullptr && generation_ != seen); });
        if (stopping_) return;
        seen = generation_;
        job = job_;
        ++active_;
      }
      work_on(*job);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
      }
      done_.notify_all();
    }
  }

  void work_on(Job& job) {
    const bool was_in_task = t_in_task;
    t_in_task = true;
    for (;;) {
      if (job.failed.load(std::memory_order_relaxed)) break;
      size_t c = job.next.fetch_add(1, std::memory_order_relaxed);
      if (c >= job.num_chunks) break;
      size_t begin = c * job.chunk;
      size_t end = begin + job.chunk < job.n ? begin + job.chunk : job.n;
      try {
        (*job.body)(begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!job.error) job.error = std::current_exception();
        job.failed.store(true, std::memory_order_relaxed);
      }
    }
    t_in_task = was_in_task;
  }

  size_t size_ = 1;
  std::vector<std::thread> workers_;
  std::mutex run_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job* job_ = nullptr;
  uint64_t generation_ = 0;
  size_t active_ = 0;
  bool stopping_ = false;
};

// The pool of this process. A forked child inherits the pointer but not the
// threads: the atfork handler forgets the parent's pool (its memory is
// leaked on purpose; destroying it would join threads that do not exist).
Pool* g_pool = nullptr;
pid_t g_pool_pid = 0;
std::mutex g_pool_mutex;
std::once_flag g_atfork_once;

void forget_pool_in_child() {
  g_pool = nullptr;
  g_pool_pid = 0;
  new (&g_pool_mutex) std::mutex();
}

Pool& pool() {
  std::call_once(g_atfork_once, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
  std::lock_guard<std::mutex> lock(g_pool_mutex);
  const pid_t pid = getpid();
  if (g_pool == nullptr || g_pool_pid != pid) {
    // A pool from another process image (fork without the handler having
    // run, e.g. vfork-like paths) is abandoned the same way.
    g_pool = new Pool(threads_from_environment());
    g_pool_pid = pid;
  }
  return *g_pool;
}

}  // namespace

size_t num_threads() { return pool().size(); }

bool in_parallel_region() { return t_in_task; }

void parallel_for(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const size_t num_chunks = (n + chunk - 1) / chunk;
  if (t_in_task || num_chunks == 1) {
    // Nested (or trivially small): same chunk boundaries, run here.
    for (size_t c = 0; c < num_chunks; ++c) {
      size_t begin = c * chunk;
      body(begin, begin + chunk < n ? begin + chunk : n);
    }
    return;
  }
  Pool& p = pool();
  if (p.size() <= 1) {
    const bool was = t_in_task;
    t_in_task = true;
    try {
      for (size_t c = 0; c < num_chunks; ++c) {
        size_t begin = c * chunk;
        body(begin, begin + chunk < n ? begin + chunk : n);
      }
    } catch (...) {
      t_in_task = was;
      throw;
    }
    t_in_task = was;
    return;
  }
  Job job;
  job.body = &body;
  job.n = n;
  job.chunk = chunk;
  job.num_chunks = num_chunks;
  p.run(job);
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace zem::compute
