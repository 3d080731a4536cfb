// Cancellation scopes and check-points (see cancel.hpp).
#include "compute/cancel.hpp"

namespace zem::compute {
namespace {

// The call this thread works for, and the one it opened itself (only that
// thread may run the poll: it is the one the poll's context belongs to).
thread_local CancelToken* t_token = nullptr;
thread_local CancelToken* t_owned = nullptr;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CancelScope::CancelScope(StopPoll poll, void* context, std::chrono::nanoseconds interval)
    : outer_token_(t_token), outer_owned_(t_owned) {
  token_.poll = poll;
  token_.context = context;
  token_.interval_ns = interval.count();
  token_.next_poll_ns = now_ns() + token_.interval_ns;
  t_token = &token_;
  t_owned = &token_;
}

CancelScope::~CancelScope() {
  t_token = outer_token_;
  t_owned = outer_owned_;
}

bool poll_cancel(CancelToken* token) {
  if (token == nullptr) return false;
  if (token->stop.load(std::memory_order_relaxed)) return true;
  if (token != t_owned || token->poll == nullptr) return false;
  const int64_t now = now_ns();
  if (now < token->next_poll_ns) return false;
  const bool stop = token->poll(token->context);
  // The poll may have waited for the interpreter: the next interval starts
  // when it returned.
  token->next_poll_ns = now_ns() + token->interval_ns;
  if (stop) token->stop.store(true, std::memory_order_relaxed);
  return stop;
}

void check_cancel() {
  if (t_token == nullptr) return;
  if (poll_cancel(t_token)) throw Cancelled();
}

CancelToken* current_cancel_token() { return t_token; }

bool owns_cancel_token(const CancelToken* token) { return token != nullptr && token == t_owned; }

CancelBinding::CancelBinding(CancelToken* token) : outer_(t_token) { t_token = token; }

CancelBinding::~CancelBinding() { t_token = outer_; }

}  // namespace zem::compute
