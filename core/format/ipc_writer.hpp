// Arrow IPC stream writer for the payloads a corpus file stores: item batches
// (`item_index` uint32 + `embedding` fixed_size_list<float16|float32>) and
// field-layer batches (any number of primitive columns).
//
// One payload = one complete IPC stream: the schema message, one record
// batch, the end-of-stream marker. Message bodies are uncompressed or
// compressed per buffer with LZ4_FRAME or ZSTD (each buffer prefixed with its
// uncompressed length, or -1 where compression would not shrink it), which
// is what pyarrow.ipc.open_stream and our own reader accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "status.hpp"

namespace zem::format {

enum class ValueType { kUInt8, kInt8, kUInt16, kInt16, kUInt32, kInt32, kUInt64, kInt64,
                       kFloat16, kFloat32, kFloat64 };

enum class BodyCodec { kNone, kLz4Frame, kZstd };

// "int32", "float16", ... -> type; false for names we cannot store.
bool parse_value_type(const std::string& name, ValueType& out);
const char* value_type_name(ValueType t);
size_t value_type_size(ValueType t);

// "none", "lz4" (or "lz4_frame"), "zstd" -> codec; false otherwise.
bool parse_body_codec(const std::string& name, BodyCodec& out);
const char* body_codec_name(BodyCodec c);

// One non-nullable column of `rows` values, or of `rows` fixed-size lists of
// `list_size` values when list_size > 0. `data` holds rows * max(1, list_size)
// little-endian values of `type` and must outlive the encode call.
struct ColumnView {
  std::string name;
  ValueType type = ValueType::kFloat32;
  size_t list_size = 0;
  const void* data = nullptr;
};

// Encodes the columns (all of `rows` rows) as one IPC stream.
Result<std::vector<uint8_t>> encode_ipc_stream(const std::vector<ColumnView>& columns, size_t rows,
                                               BodyCodec codec);

// The item batch layout the searcher decodes. `embeddings` holds
// items.size() * dim values of `type` (kFloat16 or kFloat32).
Result<std::vector<uint8_t>> encode_item_batch(const std::vector<uint32_t>& items,
                                               const void* embeddings, ValueType type, size_t dim,
                                               BodyCodec codec);

}  // namespace zem::format
