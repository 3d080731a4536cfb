// The process-wide worker pool (see pool.hpp).
//
// One job runs at a time: callers queue for their turn (nested calls run
// inline). A job is a range [0, n) cut into fixed chunks; workers and the
// caller claim chunk indices from an atomic counter until none are left.
#include "compute/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "compute/cancel.hpp"

namespace zem::compute {
namespace {

thread_local bool t_in_task = false;

// How long a caller that can be cancelled waits before it looks again.
constexpr auto kCancelWait = std::chrono::milliseconds(10);

// How long a worker looks for the next job, and the caller for the end of
// its job, before sleeping on a condition variable. Jobs come in quick
// series (one per pass or level of an algorithm), and a futex wake of every
// worker plus the wait for the last one costs tens of microseconds, as much
// as the work of a short job.
constexpr auto kSpinWindow = std::chrono::microseconds(200);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() or the window closes; returns done().
template <class Done>
bool spin_until(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + kSpinWindow;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

size_t cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  unsigned hc = std::thread::hardware_concurrency();
  return hc ? hc : 1;
}

// The poll of a waiting caller. Signal handlers it runs may call into the
// core again: their parallel calls run inline instead of queueing behind the
// turn this caller holds or waits for.
bool poll_while_waiting(CancelToken* token) {
  const bool was = t_in_task;
  t_in_task = true;
  const bool stop = poll_cancel(token);
  t_in_task = was;
  return stop;
}

struct ThreadSetting {
  size_t threads = 0;
  std::string problem;
};

ThreadSetting threads_from_environment() {
  // A positive decimal count, spaces around it allowed ("8", " 8 "), of at
  // most max_threads(); anything else ("0", "-2", "8x", "1.5", "", "100000")
  // falls back to the CPU count, and says so.
  ThreadSetting s;
  s.threads = cpu_count();
  const char* env = std::getenv("ZEM_NUM_THREADS");
  if (env == nullptr) return s;
  const std::string fallback = "; using " + std::to_string(s.threads) + " threads";
  const char* p = env;
  while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
  char* end = nullptr;
  errno = 0;
  const long long v = (*p >= '0' && *p <= '9') ? std::strtoll(p, &end, 10) : 0;
  if (end != nullptr) {
    while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
  }
  if (end == nullptr || *end != '\0' || v <= 0) {
    s.problem = "ZEM_NUM_THREADS='" + std::string(env) + "' is not a positive integer" + fallback;
  } else if (errno == ERANGE || static_cast<unsigned long long>(v) > max_threads()) {
    s.problem = "ZEM_NUM_THREADS='" + std::string(env) + "' exceeds the limit of " +
                std::to_string(max_threads()) + " threads" + fallback;
  } else {
    s.threads = static_cast<size_t>(v);
  }
  return s;
}

struct Job {
  const std::function<void(size_t, size_t)>* body = nullptr;
  size_t n = 0;
  size_t chunk = 1;
  size_t num_chunks = 0;
  CancelToken* token = nullptr;  // the caller's, shared with the workers
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // first failure, guarded by Pool::mutex_
};

class Pool {
 public:
  explicit Pool(size_t threads) { start(threads); }

  ~Pool() { stop(); }

  size_t size() const { return size_.load(std::memory_order_relaxed); }

  // Waits for the caller's turn, first come first served. False when the
  // caller's call was cancelled while it waited (it then holds no turn).
  bool acquire_turn(CancelToken* token) {
    std::unique_lock<std::mutex> lock(turn_mutex_);
    const uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    const bool cancellable = owns_cancel_token(token);
    while (busy_ || queue_.front() != ticket) {
      if (!cancellable) {
        turn_cv_.wait(lock);
        continue;
      }
      turn_cv_.wait_for(lock, kCancelWait);
      if (!busy_ && queue_.front() == ticket) break;
      lock.unlock();
      const bool stop = poll_while_waiting(token);
      lock.lock();
      if (stop) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
        turn_cv_.notify_all();  // the next in line may be waiting for this one
        return false;
      }
    }
    queue_.pop_front();
    busy_ = true;
    return true;
  }

  void release_turn() {
    {
      std::lock_guard<std::mutex> lock(turn_mutex_);
      busy_ = false;
    }
    turn_cv_.notify_all();
  }

  // Between two jobs: stops the workers and starts the new number.
  void resize(size_t threads) {
    acquire_turn(nullptr);
    stop();
    start(threads);
    release_turn();
  }

  // The caller holds the turn.
  void run(Job& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      active_.store(0, std::memory_order_relaxed);
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    work_on(job);
    if (spin_) spin_until([&] { return active_.load(std::memory_order_acquire) == 0; });
    std::unique_lock<std::mutex> lock(mutex_);
    // Every worker that joined this generation has to leave before the job
    // (a caller's stack object) goes away. A caller that can be cancelled
    // keeps looking, so that the workers stop at their next chunk.
    const bool cancellable = owns_cancel_token(job.token);
    while (active_.load(std::memory_order_relaxed) != 0) {
      if (!cancellable) {
        done_.wait(lock);
        continue;
      }
      done_.wait_for(lock, kCancelWait);
      if (active_.load(std::memory_order_relaxed) == 0) break;
      lock.unlock();
      poll_while_waiting(job.token);
      lock.lock();
    }
    job_ = nullptr;
  }

 private:
  // Starts up to threads - 1 workers. When the system refuses a thread (a
  // process or address-space limit), the pool keeps the workers it got:
  // unwinding here would destroy a condition variable the started workers
  // wait on, and joinable std::threads.
  void start(size_t threads) {
    stopping_ = false;
    // More threads than CPUs: a spinning worker would take the CPU of one
    // that has work.
    spin_ = threads <= cpu_count();
    workers_.reserve(threads > 0 ? threads - 1 : 0);
    for (size_t i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { worker_loop(); });
      } catch (...) {
        break;
      }
    }
    size_.store(workers_.size() + 1, std::memory_order_relaxed);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  void worker_loop() {
    uint64_t seen = generation_at_start();
    for (;;) {
      // A job posted within the window is joined without a futex wake. What
      // the spin sees is only a hint: joining is decided under the lock.
      if (spin_) {
        spin_until([&] {
          return stopping_.load(std::memory_order_relaxed) ||
                 generation_.load(std::memory_order_acquire) != seen;
        });
      }
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] {
          return stopping_.load(std::memory_order_relaxed) ||
                 (job_ != nullptr && generation_.load(std::memory_order_relaxed) != seen);
        });
        if (stopping_.load(std::memory_order_relaxed)) return;
        seen = generation_.load(std::memory_order_relaxed);
        job = job_;
        active_.fetch_add(1, std::memory_order_relaxed);
      }
      work_on(*job);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        active_.fetch_sub(1, std::memory_order_release);
      }
      done_.notify_all();
    }
  }

  uint64_t generation_at_start() {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_.load(std::memory_order_relaxed);
  }

  void work_on(Job& job) {
    const bool was_in_task = t_in_task;
    t_in_task = true;
    CancelBinding binding(job.token);
    for (;;) {
      if (job.failed.load(std::memory_order_relaxed)) break;
      size_t c = job.next.fetch_add(1, std::memory_order_relaxed);
      if (c >= job.num_chunks) break;
      size_t begin = c * job.chunk;
      size_t end = begin + job.chunk < job.n ? begin + job.chunk : job.n;
      try {
        check_cancel();
        (*job.body)(begin, end);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!job.error) job.error = std::current_exception();
        job.failed.store(true, std::memory_order_relaxed);
      }
    }
    t_in_task = was_in_task;
  }

  std::atomic<size_t> size_{1};
  std::vector<std::thread> workers_;
  // Turns of the callers.
  std::mutex turn_mutex_;
  std::condition_variable turn_cv_;
  std::deque<uint64_t> queue_;
  uint64_t next_ticket_ = 0;
  bool busy_ = false;
  // The running job.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Written under mutex_; atomic so that spinning threads may read them.
  Job* job_ = nullptr;
  std::atomic<uint64_t> generation_{0};
  std::atomic<size_t> active_{0};
  std::atomic<bool> stopping_{false};
  bool spin_ = true;  // set while no worker runs (start)
};

// The pool of this process. A forked child inherits the pointer but not the
// threads: the atfork handler forgets the parent's pool (its memory is
// leaked on purpose; destroying it would join threads that do not exist).
Pool* g_pool = nullptr;
pid_t g_pool_pid = 0;
size_t g_requested = 0;  // set_num_threads before the pool existed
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
    g_pool = new Pool(g_requested ? g_requested : threads_from_environment().threads);
    g_pool_pid = pid;
  }
  return *g_pool;
}

// Runs the chunks on this thread, checking for cancellation between them.
void run_inline(size_t n, size_t chunk, size_t num_chunks,
                const std::function<void(size_t, size_t)>& body) {
  for (size_t c = 0; c < num_chunks; ++c) {
    if (c > 0) check_cancel();
    size_t begin = c * chunk;
    body(begin, begin + chunk < n ? begin + chunk : n);
  }
}

}  // namespace

size_t num_threads() { return pool().size(); }

size_t max_threads() { return std::max<size_t>(64, 4 * cpu_count()); }

std::string thread_setting_problem() { return threads_from_environment().problem; }

void set_num_threads(size_t threads) {
  threads = std::clamp<size_t>(threads, 1, max_threads());
  {
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    g_requested = threads;
  }
  // The pool is never freed (see above), so the reference outlives the lock.
  pool().resize(threads);
}

void parallel_for(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  if (chunk == 0) chunk = 1;
  const size_t num_chunks = (n + chunk - 1) / chunk;
  if (t_in_task || num_chunks == 1) {
    // Nested (or trivially small): same chunk boundaries, run here.
    run_inline(n, chunk, num_chunks, body);
    return;
  }
  Pool& p = pool();
  if (p.size() <= 1) {
    const bool was = t_in_task;
    t_in_task = true;
    try {
      run_inline(n, chunk, num_chunks, body);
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
  job.token = current_cancel_token();
  if (!p.acquire_turn(job.token)) throw Cancelled();
  // The size may have changed while this caller waited; one thread left
  // means no worker would join, which run() handles like any other job.
  try {
    p.run(job);
  } catch (...) {
    p.release_turn();
    throw;
  }
  p.release_turn();
  if (job.error) std::rethrow_exception(job.error);
  if (job.token != nullptr && job.token->stop.load(std::memory_order_relaxed)) throw Cancelled();
}

}  // namespace zem::compute
