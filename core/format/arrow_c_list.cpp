#include "format/arrow_c_list.hpp"

#include <cstring>
#include <limits>

namespace zem::format {

namespace {

// Parses the N of "+w:N": decimal digits only, no sign, no overflow.
bool parse_list_size(const char* format, size_t& out) {
  if (!format || std::strncmp(format, "+w:", 3) != 0) return false;
  const char* p = format + 3;
  if (*p == '\0') return false;
  size_t v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    const size_t digit = static_cast<size_t>(*p - '0');
    if (v > (std::numeric_limits<size_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

bool checked_mul(size_t a, size_t b, size_t& out) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return false;
  out = a * b;
  return true;
}

}  // namespace

ArrowListStatus read_arrow_list_header(const ArrowSchema& schema, const ArrowArray& array,
                                       ArrowFloatList& out) {
  if (!parse_list_size(schema.format, out.list_size)) return ArrowListStatus::kNotFixedSizeList;
  if (array.length < 0) {
    out.detail = "negative array length";
    return ArrowListStatus::kMalformed;
  }
  if (array.length == 0) return ArrowListStatus::kEmpty;
  out.rows = static_cast<size_t>(array.length);
  return ArrowListStatus::kOk;
}

ArrowListStatus read_arrow_list_values(const ArrowSchema& schema, const ArrowArray& array,
                                       ArrowFloatList& out) {
  if (schema.n_children != 1 || !schema.children || !schema.children[0]) {
    out.detail = "a fixed-size list must have exactly one child type";
    return ArrowListStatus::kMalformed;
  }
  const ArrowSchema& child_schema = *schema.children[0];
  if (!child_schema.format || std::strcmp(child_schema.format, "f") != 0)
    return ArrowListStatus::kNotFloat32;
  if (array.n_children != 1 || !array.children || !array.children[0]) {
    out.detail = "expected 1 child array, found " + std::to_string(array.n_children);
    return ArrowListStatus::kMalformed;
  }
  if (array.n_buffers != 1) {
    out.detail = "expected 1 buffer in the list array, found " + std::to_string(array.n_buffers);
    return ArrowListStatus::kMalformed;
  }
  const ArrowArray& child = *array.children[0];
  if (child.n_buffers != 2 || !child.buffers) {
    out.detail = "expected 2 buffers in the float32 child, found " + std::to_string(child.n_buffers);
    return ArrowListStatus::kMalformed;
  }
  if (array.offset < 0 || child.offset < 0 || child.length < 0) {
    out.detail = "negative offset or length";
    return ArrowListStatus::kMalformed;
  }
  // Row i of the list is child elements (offset + i) * N ... + N - 1; the
  // child's own offset shifts them within its value buffer.
  size_t first = 0, end = 0, needed_values = 0;
  if (!checked_mul(static_cast<size_t>(array.offset), out.list_size, first) ||
      !checked_mul(static_cast<size_t>(array.offset) + out.rows, out.list_size, end) ||
      !checked_mul(out.rows, out.list_size, needed_values)) {
    out.detail = "array size overflows";
    return ArrowListStatus::kMalformed;
  }
  if (end > static_cast<size_t>(child.length)) {
    out.detail = "child holds " + std::to_string(child.length) + " values, expected at least " +
                 std::to_string(end);
    return ArrowListStatus::kMalformed;
  }
  const float* base = static_cast<const float*>(child.buffers[1]);
  if (!base && needed_values > 0) {
    out.detail = "missing float32 value buffer";
    return ArrowListStatus::kMalformed;
  }
  out.values = base ? base + static_cast<size_t>(child.offset) + first : nullptr;
  return ArrowListStatus::kOk;
}

}  // namespace zem::format
