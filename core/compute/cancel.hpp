// Stopping a long call part-way.
//
// A caller that can be asked to stop (the Python boundary, for Ctrl-C) opens a
// CancelScope on its thread with a poll function. Long loops of the core call
// check_cancel() at points where leaving is safe; the pool calls it between
// chunks, on the caller's thread and on the workers serving the caller's job.
// On the thread that opened the scope a check-point runs the poll at most
// once per interval; once the poll asks to stop, every check-point of that
// call -- on any thread -- throws Cancelled, and the pool rethrows it in the
// caller after every running chunk finished.
//
// Without a scope check_cancel() costs one thread-local read and never
// throws. The core keeps a call's new state aside until it is complete, so
// a Cancelled call leaves its inputs and targets as they were.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

namespace zem::compute {

class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the call was cancelled"; }
};

// Returns true to stop the call. Runs on the scope's own thread only.
using StopPoll = bool (*)(void* context);

struct CancelToken {
  std::atomic<bool> stop{false};
  StopPoll poll = nullptr;
  void* context = nullptr;
  int64_t interval_ns = 0;
  int64_t next_poll_ns = 0;  // touched by the owning thread only
};

class CancelScope {
 public:
  CancelScope(StopPoll poll, void* context, std::chrono::nanoseconds interval);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken token_;
  CancelToken* outer_token_;
  CancelToken* outer_owned_;
};

// Throws Cancelled when the current call has been asked to stop; see above.
void check_cancel();

// The token of the call this thread works for (nullptr outside any scope),
// and the binding of a pool worker to the token of the job it serves.
CancelToken* current_cancel_token();
bool owns_cancel_token(const CancelToken* token);

class CancelBinding {
 public:
  explicit CancelBinding(CancelToken* token);
  ~CancelBinding();
  CancelBinding(const CancelBinding&) = delete;
  CancelBinding& operator=(const CancelBinding&) = delete;

 private:
  CancelToken* outer_;
};

// Runs the owner's poll now if its interval has passed (the caller waiting
// for workers calls this instead of a check-point); true once stopped.
bool poll_cancel(CancelToken* token);

}  // namespace zem::compute
