// Reading an Arrow C data array (imported by the caller) as a fixed-size
// list of float32 rows, in place: the input of fit_arrow.
#pragma once

#include <cstddef>
#include <string>

#include "format/arrow_c_abi.hpp"

namespace zem::format {

// Outcome of reading an Arrow array as a fixed-size list of float32.
enum class ArrowListStatus {
  kOk,
  kNotFixedSizeList,  // format is not "+w:N"
  kEmpty,             // length 0
  kNotFloat32,        // child format is not "f"
  kMalformed,         // structure or buffers inconsistent (see `detail`)
};

struct ArrowFloatList {
  const float* values = nullptr;  // rows * list_size floats, row-major, in place
  size_t rows = 0;
  size_t list_size = 0;
  std::string detail;
};

// Checks run in this order: format "+w:N" (N a decimal list size), length
// >= 1, then (after the caller compared N with its dimension, via
// `check_list_size`) the child: exactly one child whose format is "f", buffer
// counts (1 for the list, 2 for the child), non-negative offsets and lengths,
// and a child long enough for (offset + length) * N values past its own
// offset. Nothing is dereferenced before it was checked.
ArrowListStatus read_arrow_list_header(const ArrowSchema& schema, const ArrowArray& array,
                                       ArrowFloatList& out);
ArrowListStatus read_arrow_list_values(const ArrowSchema& schema, const ArrowArray& array,
                                       ArrowFloatList& out);

}  // namespace zem::format
