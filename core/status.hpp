// Error values of the core.
//
// Core code never throws for bad files, bad trees or failed I/O: every
// operation that can fail returns a Status or Result<T> carrying a message.
// The bindings turn them into Python exceptions, using `kind` only where a
// different exception type is documented (IOError for refused system calls,
// IndexError for out-of-range indices, ValueError for arguments and data).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zem {

enum class ErrorKind {
  kNone,
  kIo,               // the operating system refused an open, read, write, seek, sync or rename
  kInvalidData,      // bytes, trees or arrays that are not what the format or caller promised
  kOutOfRange,       // a batch or layer index beyond the stored lists
  kInvalidArgument,  // an argument the caller should have checked (list lengths, path with NUL)
};

struct [[nodiscard]] Status {
  ErrorKind kind = ErrorKind::kNone;
  std::string message;  // empty on success; never empty on failure
  int os_errno = 0;     // the operating system's errno behind a kIo failure, 0 when none

  bool ok() const { return kind == ErrorKind::kNone; }
  static Status success() { return {}; }
  static Status error(ErrorKind kind, std::string message) { return {kind, std::move(message)}; }
  // Invalid data is the common failure of decoders and tree walks.
  static Status error(std::string message) { return {ErrorKind::kInvalidData, std::move(message)}; }
  // The same failure with more context in front of the message.
  Status prefixed(const std::string& prefix) const { return {kind, prefix + message, os_errno}; }
};

// A value or the Status explaining why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT; status must not be ok

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace zem
