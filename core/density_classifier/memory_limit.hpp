// The machine's physical memory, for working sets whose size follows from an
// argument (ensemble runs, pair masks): a request that could never fit is
// refused as an allocation failure before anything is allocated or written,
// instead of exhausting the memory of the machine.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

namespace zem {

// Physical memory in bytes, or SIZE_MAX when the system does not say.
inline size_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return SIZE_MAX;
  return static_cast<size_t>(pages) * static_cast<size_t>(page);
}

// An allocation refused in advance; what() says how much was asked for.
class WorkingSetTooLarge : public std::bad_alloc {
 public:
  explicit WorkingSetTooLarge(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace zem
