#include "format/ipc_writer.hpp"

#include <cstring>
#include <limits>

#include <flatbuffers/flatbuffers.h>
#include <lz4frame.h>
#include <zstd.h>

#include "format/arrow_message_generated.h"

namespace zem::format {
namespace {

constexpr size_t kAlign = 8;
// Fast levels: payloads are written once per build and the embeddings
// (mostly mantissa noise) gain little from harder work.
constexpr int kZstdLevel = 1;

struct TypeInfo {
  const char* name;
  size_t size;
  bool is_float;
  bool is_signed;
};

const TypeInfo& info(ValueType t) {
  static const TypeInfo kInfo[] = {
      {"uint8", 1, false, false},  {"int8", 1, false, true},    {"uint16", 2, false, false},
      {"int16", 2, false, true},   {"uint32", 4, false, false}, {"int32", 4, false, true},
      {"uint64", 8, false, false}, {"int64", 8, false, true},   {"float16", 2, true, true},
      {"float32", 4, true, true},  {"float64", 8, true, true}};
  return kInfo[static_cast<int>(t)];
}

size_t pad8(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

flatbuffers::Offset<ipc::Field> value_field(flatbuffers::FlatBufferBuilder& fbb,
                                            const std::string& name, ValueType t) {
  const TypeInfo& ti = info(t);
  flatbuffers::Offset<void> type;
  ipc::Type tag;
  if (ti.is_float) {
    ipc::Precision p = t == ValueType::kFloat16   ? ipc::Precision::HALF
                       : t == ValueType::kFloat32 ? ipc::Precision::SINGLE
                                                  : ipc::Precision::DOUBLE;
    type = ipc::CreateFloatingPoint(fbb, p).Union();
    tag = ipc::Type::FloatingPoint;
  } else {
    type = ipc::CreateInt(fbb, static_cast<int32_t>(ti.size * 8), ti.is_signed).Union();
    tag = ipc::Type::Int;
  }
  auto n = fbb.CreateString(name);
  auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<ipc::Field>>{});
  return ipc::CreateField(fbb, n, false, tag, type, 0, children);
}

flatbuffers::Offset<ipc::Field> column_field(flatbuffers::FlatBufferBuilder& fbb,
                                             const ColumnView& c) {
  if (c.list_size == 0) return value_field(fbb, c.name, c.type);
  auto child = value_field(fbb, "item", c.type);
  auto type = ipc::CreateFixedSizeList(fbb, static_cast<int32_t>(c.list_size)).Union();
  auto n = fbb.CreateString(c.name);
  auto children = fbb.CreateVector(std::vector<flatbuffers::Offset<ipc::Field>>{child});
  return ipc::CreateField(fbb, n, false, ipc::Type::FixedSizeList, type, 0, children);
}

// Appends one encapsulated message: continuation marker, metadata length,
// metadata padded to 8 bytes, then the (already padded) body.
void append_message(std::vector<uint8_t>& out, flatbuffers::FlatBufferBuilder& fbb,
                    const std::vector<uint8_t>& body) {
  const size_t meta = fbb.GetSize();
  const size_t padded = pad8(meta + 8) - 8;
  const uint32_t cont = 0xFFFFFFFFu;
  const int32_t len = static_cast<int32_t>(padded);
  const size_t at = out.size();
  out.resize(at + 8 + padded, 0);
  std::memcpy(out.data() + at, &cont, 4);
  std::memcpy(out.data() + at + 4, &len, 4);
  std::memcpy(out.data() + at + 8, fbb.GetBufferPointer(), meta);
  out.insert(out.end(), body.begin(), body.end());
}

// Compresses one buffer into `body` with its length prefix. Falls back to the
// -1 prefix (stored as is) when the codec does not shrink it.
Status append_compressed(std::vector<uint8_t>& body, BodyCodec codec, const uint8_t* src,
                         size_t n) {
  std::vector<uint8_t> tmp;
  size_t got = 0;
  if (codec == BodyCodec::kZstd) {
    tmp.resize(ZSTD_compressBound(n));
    got = ZSTD_compress(tmp.data(), tmp.size(), src, n, kZstdLevel);
    if (ZSTD_isError(got)) return Status::error(std::string("zstd: ") + ZSTD_getErrorName(got));
  } else {
    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof prefs);
    prefs.frameInfo.contentSize = n;
    tmp.resize(LZ4F_compressFrameBound(n, &prefs));
    got = LZ4F_compressFrame(tmp.data(), tmp.size(), src, n, &prefs);
    if (LZ4F_isError(got)) return Status::error(std::string("lz4: ") + LZ4F_getErrorName(got));
  }
  int64_t prefix;
  const uint8_t* data;
  size_t len;
  if (got < n) {
    prefix = static_cast<int64_t>(n);
    data = tmp.data();
    len = got;
  } else {
    prefix = -1;
    data = src;
    len = n;
  }
  const size_t at = body.size();
  body.resize(at + 8);
  std::memcpy(body.data() + at, &prefix, 8);
  body.insert(body.end(), data, data + len);
  return Status::success();
}

}  // namespace

bool parse_value_type(const std::string& name, ValueType& out) {
  for (int i = 0; i <= static_cast<int>(ValueType::kFloat64); ++i) {
    if (name == info(static_cast<ValueType>(i)).name) {
      out = static_cast<ValueType>(i);
      return true;
    }
  }
  return false;
}

const char* value_type_name(ValueType t) { return info(t).name; }
size_t value_type_size(ValueType t) { return info(t).size; }

bool parse_body_codec(const std::string& name, BodyCodec& out) {
  if (name == "none") {
    out = BodyCodec::kNone;
  } else if (name == "lz4" || name == "lz4_frame") {
    out = BodyCodec::kLz4Frame;
  } else if (name == "zstd") {
    out = BodyCodec::kZstd;
  } else {
    return false;
  }
  return true;
}

const char* body_codec_name(BodyCodec c) {
  return c == BodyCodec::kNone ? "none" : c == BodyCodec::kZstd ? "zstd" : "lz4_frame";
}

Result<std::vector<uint8_t>> encode_ipc_stream(const std::vector<ColumnView>& columns, size_t rows,
                                               BodyCodec codec) {
  constexpr size_t kMaxI64 = static_cast<size_t>(std::numeric_limits<int64_t>::max());
  for (const ColumnView& c : columns) {
    const size_t per_row = value_type_size(c.type) * (c.list_size == 0 ? 1 : c.list_size);
    if (c.list_size > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        (rows > 0 && per_row > kMaxI64 / 2 / rows)) {
      return Status::error(ErrorKind::kInvalidArgument,
                           "column " + c.name + " is too large for one record batch");
    }
  }
  std::vector<uint8_t> out;
  {
    flatbuffers::FlatBufferBuilder fbb(1024);
    std::vector<flatbuffers::Offset<ipc::Field>> fields;
    for (const ColumnView& c : columns) fields.push_back(column_field(fbb, c));
    auto schema = ipc::CreateSchema(fbb, ipc::Endianness::Little, fbb.CreateVector(fields));
    fbb.Finish(ipc::CreateMessage(fbb, ipc::MetadataVersion::V5, ipc::MessageHeader::Schema,
                                  schema.Union(), 0));
    append_message(out, fbb, {});
  }

  // Body: per column a zero-length validity buffer (no nulls), for a list
  // also the child's validity, then the values.
  std::vector<uint8_t> body;
  std::vector<ipc::FieldNode> nodes;
  std::vector<ipc::Buffer> buffers;
  auto add_buffer = [&](const uint8_t* data, size_t n) -> Status {
    const size_t start = body.size();
    if (n > 0) {
      if (codec == BodyCodec::kNone) {
        body.insert(body.end(), data, data + n);
      } else {
        Status s = append_compressed(body, codec, data, n);
        if (!s.ok()) return s;
      }
    }
    buffers.emplace_back(static_cast<int64_t>(start), static_cast<int64_t>(body.size() - start));
    body.resize(pad8(body.size()), 0);
    return Status::success();
  };
  for (const ColumnView& c : columns) {
    const int64_t r = static_cast<int64_t>(rows);
    nodes.emplace_back(r, 0);
    Status s = add_buffer(nullptr, 0);
    if (!s.ok()) return s;
    size_t values = rows;
    if (c.list_size > 0) {
      values = rows * c.list_size;
      nodes.emplace_back(static_cast<int64_t>(values), 0);
      s = add_buffer(nullptr, 0);
      if (!s.ok()) return s;
    }
    s = add_buffer(static_cast<const uint8_t*>(c.data), values * value_type_size(c.type));
    if (!s.ok()) return s;
  }
  {
    flatbuffers::FlatBufferBuilder fbb(1024);
    flatbuffers::Offset<ipc::BodyCompression> comp = 0;
    if (codec != BodyCodec::kNone) {
      comp = ipc::CreateBodyCompression(fbb,
                                        codec == BodyCodec::kZstd ? ipc::CompressionType::ZSTD
                                                                  : ipc::CompressionType::LZ4_FRAME,
                                        ipc::BodyCompressionMethod::BUFFER);
    }
    auto nv = fbb.CreateVectorOfStructs(nodes);
    auto bv = fbb.CreateVectorOfStructs(buffers);
    auto batch = ipc::CreateRecordBatch(fbb, static_cast<int64_t>(rows), nv, bv, comp);
    fbb.Finish(ipc::CreateMessage(fbb, ipc::MetadataVersion::V5, ipc::MessageHeader::RecordBatch,
                                  batch.Union(), static_cast<int64_t>(body.size())));
    append_message(out, fbb, body);
  }
  const uint32_t eos[2] = {0xFFFFFFFFu, 0};
  const uint8_t* e = reinterpret_cast<const uint8_t*>(eos);
  out.insert(out.end(), e, e + sizeof eos);
  return out;
}

Result<std::vector<uint8_t>> encode_item_batch(const std::vector<uint32_t>& items,
                                               const void* embeddings, ValueType type, size_t dim,
                                               BodyCodec codec) {
  if (type != ValueType::kFloat16 && type != ValueType::kFloat32) {
    return Status::error(ErrorKind::kInvalidArgument, "embeddings are stored as float16 or float32");
  }
  if (dim == 0) return Status::error(ErrorKind::kInvalidArgument, "embedding dimension must be positive");
  std::vector<ColumnView> cols = {{"item_index", ValueType::kUInt32, 0, items.data()},
                                  {"embedding", type, dim, embeddings}};
  return encode_ipc_stream(cols, items.size(), codec);
}

}  // namespace zem::format
