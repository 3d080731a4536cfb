#include "search/leaf_decode.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "compute/pool.hpp"
#include "format/arrow_ipc.hpp"
#include "compute/float16.hpp"

namespace zem::search {
namespace {

namespace ipc = format::ipc;
using format::BufferBytes;
using format::ColumnSlot;
using format::IpcStreamReader;
using format::RecordBatchView;
using compute::halves_to_floats;


constexpr const char* kItemColumnError = "item_index column missing/not u32";
constexpr const char* kEmbeddingColumnError = "embedding column missing/not fixed_size_list";
constexpr const char* kValueTypeError = "embedding values neither f16 nor f32";

bool mul_overflows(size_t a, size_t b, size_t& out) { return __builtin_mul_overflow(a, b, &out); }

Status batch_error(const std::string& why) { return Status::error("ipc batch: " + why); }

// Appends one record batch's rows.
Status decode_batch(const RecordBatchView& batch, size_t dim, std::vector<uint32_t>& items,
                    std::vector<float>& embeddings) {
  ColumnSlot item_col, emb_col;
  Status st = batch.find_column("item_index", item_col);
  if (!st.ok()) return batch_error(st.message);
  st = batch.find_column("embedding", emb_col);
  if (!st.ok()) return batch_error(st.message);

  const ipc::Field* item_field = item_col.field;
  const ipc::Int* item_type = item_field ? item_field->type_as_Int() : nullptr;
  if (item_type == nullptr || item_field->dictionary() != nullptr || item_type->bit_width() != 32 ||
      item_type->is_signed()) {
    return Status::error(kItemColumnError);
  }
  const ipc::Field* emb_field = emb_col.field;
  const ipc::FixedSizeList* list_type = emb_field ? emb_field->type_as_FixedSizeList() : nullptr;
  if (list_type == nullptr || emb_field->dictionary() != nullptr) {
    return Status::error(kEmbeddingColumnError);
  }
  const auto* children = emb_field->children();
  if (children == nullptr || children->size() != 1 || children->Get(0) == nullptr) {
    return batch_error("fixed_size_list field must have exactly one child");
  }
  const ipc::Field* value_field = children->Get(0);
  const ipc::FloatingPoint* fp = value_field->type_as_FloatingPoint();
  if (fp == nullptr || value_field->dictionary() != nullptr ||
      (fp->precision() != ipc::Precision::HALF && fp->precision() != ipc::Precision::SINGLE)) {
    return Status::error(kValueTypeError);
  }
  const size_t width = fp->precision() == ipc::Precision::HALF ? 2 : 4;
  if (list_type->list_size() < 0 || static_cast<uint64_t>(list_type->list_size()) != dim) {
    return Status::error("embedding list size " + std::to_string(list_type->list_size()) +
                         " does not match embedding_dim " + std::to_string(dim));
  }

  const size_t rows = static_cast<size_t>(batch.length());
  // Node lengths must cover the rows the batch claims.
  int64_t item_len = 0, list_len = 0, value_len = 0;
  if (!(st = batch.node(item_col.node, item_len)).ok()) return batch_error(st.message);
  if (!(st = batch.node(emb_col.node, list_len)).ok()) return batch_error(st.message);
  if (!(st = batch.node(emb_col.node + 1, value_len)).ok()) return batch_error(st.message);
  size_t values = 0, value_bytes = 0, item_bytes = 0;
  if (mul_overflows(rows, dim, values) || mul_overflows(values, width, value_bytes) ||
      mul_overflows(rows, 4, item_bytes)) {
    return batch_error("record batch length " + std::to_string(rows) + " is too large");
  }
  if (static_cast<uint64_t>(item_len) < rows || static_cast<uint64_t>(list_len) < rows ||
      static_cast<uint64_t>(value_len) < values) {
    return batch_error("column lengths (item_index " + std::to_string(item_len) + ", embedding " +
                       std::to_string(list_len) + ", values " + std::to_string(value_len) +
                       ") do not cover the batch's " + std::to_string(rows) + " rows");
  }
  // Buffers: item_index = validity, data; embedding = validity; values =
  // validity, data. Validity bitmaps are not read.
  BufferBytes item_data, value_data;
  if (!(st = batch.buffer(item_col.buffer + 1, item_bytes, item_data)).ok()) {
    return batch_error(st.message);
  }
  if (!(st = batch.buffer(emb_col.buffer + 2, value_bytes, value_data)).ok()) {
    return batch_error(st.message);
  }

  const size_t item_base = items.size(), value_base = embeddings.size();
  items.resize(item_base + rows);
  embeddings.resize(value_base + values);
  if (rows > 0) std::memcpy(items.data() + item_base, item_data.data, item_bytes);
  if (values > 0) {
    if (width == 4) {
      std::memcpy(embeddings.data() + value_base, value_data.data, value_bytes);
    } else {
      halves_to_floats(value_data.data, values, embeddings.data() + value_base);
    }
  }
  return Status::success();
}

}  // namespace

Status decode_contiguous(const uint8_t* payload, size_t size, size_t dim,
                         std::vector<uint32_t>& items, std::vector<float>& embeddings) {
  IpcStreamReader reader;
  Status st = reader.open(payload, size);
  if (!st.ok()) return Status::error("ipc StreamReader: " + st.message);
  RecordBatchView batch;
  while (true) {
    bool done = false;
    st = reader.next(batch, done);
    if (!st.ok()) return batch_error(st.message);
    if (done) break;
    st = decode_batch(batch, dim, items, embeddings);
    if (!st.ok()) return st;
  }
  return Status::success();
}

namespace {

void normalize_row(float* row, size_t dim) {
  float s = 0.0f;
  for (size_t c = 0; c < dim; ++c) s += row[c] * row[c];
  float r = std::sqrt(s);
  if (r > 1e-12f) {
    float inv = 1.0f / r;
    for (size_t c = 0; c < dim; ++c) row[c] *= inv;
  }
}

}  // namespace

void normalize_rows(float* matrix, size_t rows, size_t dim) {
  if (rows == 0 || dim == 0) return;
  size_t chunk = dim >= 4096 ? 16 : 65536 / dim + 1;
  compute::parallel_for(rows, chunk, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) normalize_row(matrix + r * dim, dim);
  });
}

}  // namespace zem::search
