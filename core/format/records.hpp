// Plain records decoded from (and written back into) a corpus file's footer.
// All owned by value; the footer buffer itself is never kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zem::format {

// One stored payload. `offset` is relative to the start of the data region
// (absolute file offset 8); the payload occupies file bytes
// [8 + offset, 8 + offset + length).
struct BatchDescriptor {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t num_rows = 0;  // items in an item batch; 0 for field-layer batches we write

  bool operator==(const BatchDescriptor&) const = default;
};

struct FieldDescriptor {
  std::string name;
  std::string arrow_type;  // stored verbatim, e.g. "int32"

  bool operator==(const FieldDescriptor&) const = default;
};

// Extra per-item columns stored as further opaque payloads.
struct FieldLayer {
  std::string name;
  std::vector<FieldDescriptor> fields;
  std::vector<BatchDescriptor> batches;

  bool operator==(const FieldLayer&) const = default;
};

// Parameters the tree was built with. The in-class defaults are the ones used
// when a footer has no build_params table at all; a present table with absent
// scalars reads them as 0 (see read_build_params in footer.cpp).
struct BuildParams {
  std::string quantization = "float16";
  std::string compression = "none";
  uint64_t seed = 42;
  uint32_t min_leaf_size = 4;
  uint8_t max_depth = 10;
  uint8_t num_bits = 3;

  bool operator==(const BuildParams&) const = default;
};

}  // namespace zem::format
