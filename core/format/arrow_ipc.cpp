#include "format/arrow_ipc.hpp"

#include <cstring>
#include <limits>

#include <flatbuffers/flatbuffers.h>

namespace zem::format {
namespace {

// A compressed buffer may claim at most this many decompressed bytes per
// compressed byte (or kExpansionFloor bytes, whichever is larger) before
// anything is allocated for it: a length prefix that lies or a decompression
// bomb is refused instead of exhausting memory. Real embedding columns
// compress by small factors; LZ4 frames cannot exceed about 255:1 anyway.
constexpr size_t kMaxExpansion = 1024;
constexpr size_t kExpansionFloor = size_t{16} << 20;

// Nested types deeper than this are refused (the verifier's own depth limit
// is 64 tables, which bounds this already; the check keeps recursion local).
constexpr int kMaxFieldDepth = 64;

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

int64_t load_i64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

std::string num(int64_t v) { return std::to_string(v); }
std::string num(size_t v) { return std::to_string(v); }

// Adds the field nodes and buffers that field `f` (and its children)
// contributes to a record batch.
Status count_field(const ipc::Field* f, int version,
                   const flatbuffers::Vector<int64_t>* variadic, size_t& variadic_next,
                   size_t& nodes, size_t& buffers, int depth) {
  if (f == nullptr) return Status::error("schema holds a null field");
  if (depth > kMaxFieldDepth) return Status::error("schema nesting too deep");
  nodes += 1;
  if (f->dictionary() != nullptr) {
    // Dictionary-encoded: the batch holds only the indices (validity + data);
    // the value type's children live in the dictionary batches.
    buffers += 2;
    return Status::success();
  }
  using T = ipc::Type;
  switch (f->type_type()) {
    case T::NONE:
      return Status::error("field without a type");
    case T::Null:
    case T::RunEndEncoded:
      break;
    case T::Struct_:
    case T::FixedSizeList:
      buffers += 1;
      break;
    case T::Int:
    case T::FloatingPoint:
    case T::Bool:
    case T::Decimal:
    case T::Date:
    case T::Time:
    case T::Timestamp:
    case T::Interval:
    case T::Duration:
    case T::FixedSizeBinary:
    case T::List:
    case T::LargeList:
    case T::Map:
      buffers += 2;
      break;
    case T::Binary:
    case T::Utf8:
    case T::LargeBinary:
    case T::LargeUtf8:
    case T::ListView:
    case T::LargeListView:
      buffers += 3;
      break;
    case T::Union: {
      const ipc::Union* u = f->type_as_Union();
      bool dense = u != nullptr && u->mode() == ipc::UnionMode::Dense;
      // Before metadata version V5 unions also carried a validity bitmap.
      buffers += (dense ? 2 : 1) + (version < static_cast<int>(ipc::MetadataVersion::V5) ? 1 : 0);
      break;
    }
    case T::BinaryView:
    case T::Utf8View: {
      if (variadic == nullptr || variadic_next >= variadic->size()) {
        return Status::error("view column without a variadic buffer count");
      }
      int64_t extra = variadic->Get(static_cast<flatbuffers::uoffset_t>(variadic_next++));
      if (extra < 0 || static_cast<uint64_t>(extra) > std::numeric_limits<uint32_t>::max()) {
        return Status::error("invalid variadic buffer count " + num(extra));
      }
      buffers += 2 + static_cast<size_t>(extra);
      break;
    }
    default:
      return Status::error("unsupported field type " +
                           std::to_string(static_cast<int>(f->type_type())));
  }
  if (const auto* children = f->children()) {
    for (flatbuffers::uoffset_t i = 0; i < children->size(); ++i) {
      Status st = count_field(children->Get(i), version, variadic, variadic_next, nodes, buffers,
                              depth + 1);
      if (!st.ok()) return st;
    }
  }
  return Status::success();
}

}  // namespace

Status RecordBatchView::node(size_t index, int64_t& length) const {
  const auto* nodes = batch_->nodes();
  if (nodes == nullptr || index >= nodes->size()) {
    return Status::error("field node " + num(index) + " missing");
  }
  length = nodes->Get(static_cast<flatbuffers::uoffset_t>(index))->length();
  if (length < 0) return Status::error("field node " + num(index) + " has negative length");
  return Status::success();
}

Status RecordBatchView::buffer(size_t index, size_t min_size, BufferBytes& out) const {
  const auto* buffers = batch_->buffers();
  if (buffers == nullptr || index >= buffers->size()) {
    return Status::error("buffer " + num(index) + " missing");
  }
  const ipc::Buffer* b = buffers->Get(static_cast<flatbuffers::uoffset_t>(index));
  int64_t off = b->offset(), len = b->length();
  if (off < 0 || len < 0 || static_cast<uint64_t>(off) > body_size_ ||
      static_cast<uint64_t>(len) > body_size_ - static_cast<uint64_t>(off)) {
    return Status::error("buffer " + num(index) + " (offset " + num(off) + ", length " + num(len) +
                         ") lies outside the message body of " + num(body_size_) + " bytes");
  }
  const uint8_t* p = body_ + off;
  size_t n = static_cast<size_t>(len);
  out.owned.clear();
  if (compressed_ && n > 0) {
    if (n < 8) return Status::error("compressed buffer " + num(index) + " shorter than its length prefix");
    int64_t declared = load_i64(p);
    p += 8;
    n -= 8;
    if (declared != -1) {  // -1: stored uncompressed after the prefix
      if (declared < 0) {
        return Status::error("buffer " + num(index) + " declares decompressed length " +
                             num(declared));
      }
      size_t limit = n > kExpansionFloor / kMaxExpansion ? n * kMaxExpansion : kExpansionFloor;
      if (static_cast<uint64_t>(declared) > limit) {
        return Status::error("buffer " + num(index) + " declares " + num(declared) +
                             " decompressed bytes from " + num(n) + " compressed bytes");
      }
      if (static_cast<uint64_t>(declared) < min_size) {
        return Status::error("buffer " + num(index) + " holds " + num(declared) + " bytes, needs " +
                             num(min_size));
      }
      out.owned.resize(static_cast<size_t>(declared));
      Status st = decompress_exact(codec_, p, n, out.owned.data(), out.owned.size());
      if (!st.ok()) return Status::error("buffer " + num(index) + ": " + st.message);
      out.data = out.owned.data();
      out.size = out.owned.size();
      return Status::success();
    }
  }
  if (n < min_size) {
    return Status::error("buffer " + num(index) + " holds " + num(n) + " bytes, needs " +
                         num(min_size));
  }
  out.data = p;
  out.size = n;
  return Status::success();
}

Status RecordBatchView::find_column(std::string_view name, ColumnSlot& out) const {
  out = ColumnSlot{};
  const auto* fields = schema_->fields();
  if (fields == nullptr) return Status::success();
  size_t nodes = 0, buffers = 0, variadic_next = 0;
  for (flatbuffers::uoffset_t i = 0; i < fields->size(); ++i) {
    const ipc::Field* f = fields->Get(i);
    if (f != nullptr && f->name() != nullptr && f->name()->string_view() == name) {
      out.field = f;
      out.node = nodes;
      out.buffer = buffers;
      return Status::success();
    }
    Status st = count_field(f, version_, batch_->variadic_buffer_counts(), variadic_next, nodes,
                            buffers, 0);
    if (!st.ok()) return st;
  }
  return Status::success();
}

Status IpcStreamReader::read_message(Message& out, bool& end) {
  end = false;
  if (pos_ == size_) {  // end of buffer at a message boundary
    end = true;
    return Status::success();
  }
  if (size_ - pos_ < 4) return Status::error("truncated message prefix at byte " + num(pos_));
  uint32_t word = load_u32(data_ + pos_);
  size_t prefix = 4;
  if (word == 0xFFFFFFFFu) {
    if (size_ - pos_ < 8) return Status::error("truncated message length at byte " + num(pos_));
    word = load_u32(data_ + pos_ + 4);
    prefix = 8;
  }
  int32_t meta_len = static_cast<int32_t>(word);
  if (meta_len == 0) {  // end-of-stream marker
    pos_ = size_;
    end = true;
    return Status::success();
  }
  if (meta_len < 0) return Status::error("negative metadata length " + num(int64_t{meta_len}));
  size_t meta_begin = pos_ + prefix;
  if (static_cast<size_t>(meta_len) > size_ - meta_begin) {
    return Status::error("metadata of " + num(int64_t{meta_len}) + " bytes at byte " +
                         num(meta_begin) + " runs past the end of the stream (" + num(size_) +
                         " bytes)");
  }
  // The metadata may sit at any alignment (the legacy prefix is 4 bytes):
  // verify and read an 8-byte aligned copy.
  std::vector<uint64_t>& copy = schema_ == nullptr ? schema_meta_ : batch_meta_;
  copy.assign((static_cast<size_t>(meta_len) + 7) / 8, 0);
  std::memcpy(copy.data(), data_ + meta_begin, static_cast<size_t>(meta_len));
  const auto* bytes = reinterpret_cast<const uint8_t*>(copy.data());
  flatbuffers::Verifier verifier(bytes, static_cast<size_t>(meta_len));
  if (!ipc::VerifyMessageBuffer(verifier)) {
    return Status::error("message metadata at byte " + num(meta_begin) + " fails verification");
  }
  out.meta = ipc::GetMessage(bytes);
  int64_t body_len = out.meta->body_length();
  size_t body_begin = meta_begin + static_cast<size_t>(meta_len);
  if (body_len < 0 || static_cast<uint64_t>(body_len) > size_ - body_begin) {
    return Status::error("message body of " + num(body_len) + " bytes at byte " + num(body_begin) +
                         " runs past the end of the stream (" + num(size_) + " bytes)");
  }
  out.body = data_ + body_begin;
  out.body_size = static_cast<size_t>(body_len);
  pos_ = body_begin + out.body_size;
  return Status::success();
}

Status IpcStreamReader::open(const uint8_t* data, size_t size) {
  data_ = data;
  size_ = size;
  pos_ = 0;
  schema_ = nullptr;
  Message msg;
  bool end = false;
  Status st = read_message(msg, end);
  if (!st.ok()) return st;
  if (end) return Status::error("stream holds no schema message");
  if (msg.meta->header_type() != ipc::MessageHeader::Schema) {
    return Status::error("first message is not a schema");
  }
  version_ = static_cast<int>(msg.meta->version());
  if (version_ < static_cast<int>(ipc::MetadataVersion::V4)) {
    return Status::error("unsupported metadata version V" + std::to_string(version_ + 1));
  }
  const ipc::Schema* schema = msg.meta->header_as_Schema();
  if (schema == nullptr) return Status::error("schema message without a schema");
  if (schema->endianness() != ipc::Endianness::Little) {
    return Status::error("big-endian streams are not supported");
  }
  schema_ = schema;
  return Status::success();
}

Status IpcStreamReader::next(RecordBatchView& out, bool& done) {
  done = false;
  while (true) {
    Message msg;
    bool end = false;
    Status st = read_message(msg, end);
    if (!st.ok()) return st;
    if (end) {
      done = true;
      return Status::success();
    }
    switch (msg.meta->header_type()) {
      case ipc::MessageHeader::DictionaryBatch:
        continue;
      case ipc::MessageHeader::RecordBatch:
        break;
      case ipc::MessageHeader::Schema:
        return Status::error("second schema message in the stream");
      default:
        return Status::error("unexpected message type " +
                             std::to_string(static_cast<int>(msg.meta->header_type())));
    }
    const ipc::RecordBatch* batch = msg.meta->header_as_RecordBatch();
    if (batch == nullptr) return Status::error("record batch message without a record batch");
    if (batch->length() < 0) return Status::error("negative record batch length");
    out.schema_ = schema_;
    out.batch_ = batch;
    out.body_ = msg.body;
    out.body_size_ = msg.body_size;
    out.length_ = batch->length();
    out.version_ = version_;
    out.compressed_ = false;
    if (const ipc::BodyCompression* c = batch->compression()) {
      if (c->method() != ipc::BodyCompressionMethod::BUFFER) {
        return Status::error("unsupported body compression method");
      }
      if (c->codec() == ipc::CompressionType::LZ4_FRAME) {
        out.codec_ = Codec::kLz4Frame;
      } else if (c->codec() == ipc::CompressionType::ZSTD) {
        out.codec_ = Codec::kZstd;
      } else {
        return Status::error("unsupported compression codec " +
                             std::to_string(static_cast<int>(c->codec())));
      }
      out.compressed_ = true;
    }
    // The batch must carry exactly the nodes and buffers its schema implies.
    size_t nodes = 0, buffers = 0, variadic_next = 0;
    if (const auto* fields = schema_->fields()) {
      for (flatbuffers::uoffset_t i = 0; i < fields->size(); ++i) {
        st = count_field(fields->Get(i), version_, batch->variadic_buffer_counts(), variadic_next,
                         nodes, buffers, 0);
        if (!st.ok()) return st;
      }
    }
    size_t have_nodes = batch->nodes() ? batch->nodes()->size() : 0;
    size_t have_buffers = batch->buffers() ? batch->buffers()->size() : 0;
    if (have_nodes != nodes || have_buffers != buffers) {
      return Status::error("record batch has " + num(have_nodes) + " field nodes and " +
                           num(have_buffers) + " buffers, schema needs " + num(nodes) + " and " +
                           num(buffers));
    }
    return Status::success();
  }
}

}  // namespace zem::format
