// Error values of the search core: an empty message means success.
#pragma once

#include <string>
#include <utility>

namespace zem::search {

struct [[nodiscard]] Status {
  std::string message;  // empty on success; never empty on failure

  static Status ok_status() { return {}; }
  static Status error(std::string text) { return Status{std::move(text)}; }
  bool ok() const { return message.empty(); }
};

}  // namespace zem::search
