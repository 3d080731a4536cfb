// A minimal Arrow IPC stream reader over an in-memory buffer.
//
// Reads the encapsulated message sequence of the IPC streaming format (the
// 0xFFFFFFFF continuation marker and a 32-bit metadata length, or the older
// form with the length alone), verifies every message's FlatBuffers metadata,
// and hands out record batches whose columns are located by name through the
// schema's field tree, so that columns of any other type (nested, views,
// dictionary-encoded) are skipped with the right number of field nodes and
// buffers. Bodies may be uncompressed or compressed per buffer with LZ4_FRAME
// or ZSTD. Dictionary batches are skipped: the columns this reader serves are
// never dictionary-encoded.
//
// Untrusted input: every length, offset and count is checked against the
// payload before use; failures are Status values with a message, never reads
// out of range. The payload must outlive the reader and its batch views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/arrow_message_generated.h"
#include "format/decompress.hpp"
#include "status.hpp"

namespace zem::format {

// Position of one top-level column inside a record batch.
struct ColumnSlot {
  const ipc::Field* field = nullptr;  // nullptr: no column of that name
  size_t node = 0;                    // index of its first field node
  size_t buffer = 0;                  // index of its first buffer
};

// Bytes of one body buffer: either in place in the payload or decompressed
// into `owned`.
struct BufferBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::vector<uint8_t> owned;
};

class RecordBatchView {
 public:
  int64_t length() const { return length_; }
  // Field node `index` (preorder over the schema's fields).
  Status node(size_t index, int64_t& length) const;
  // Body buffer `index`, holding at least `min_size` bytes.
  Status buffer(size_t index, size_t min_size, BufferBytes& out) const;
  // The column named `name` (first match among top-level fields).
  Status find_column(std::string_view name, ColumnSlot& out) const;

 private:
  friend class IpcStreamReader;
  const ipc::Schema* schema_ = nullptr;
  const ipc::RecordBatch* batch_ = nullptr;
  const uint8_t* body_ = nullptr;
  size_t body_size_ = 0;
  int64_t length_ = 0;
  bool compressed_ = false;
  Codec codec_ = Codec::kLz4Frame;
  int version_ = 0;
};

class IpcStreamReader {
 public:
  // Reads the schema message at the start of data[0, size).
  Status open(const uint8_t* data, size_t size);
  // Advances to the next record batch; `done` is set at the end of the stream
  // (an end-of-stream marker or the end of the buffer at a message boundary).
  // The view stays valid until the next call.
  Status next(RecordBatchView& out, bool& done);

 private:
  struct Message {
    const ipc::Message* meta = nullptr;
    const uint8_t* body = nullptr;
    size_t body_size = 0;
  };
  Status read_message(Message& out, bool& end);

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  std::vector<uint64_t> schema_meta_;  // aligned copy of the schema message
  std::vector<uint64_t> batch_meta_;   // aligned copy of the current message
  const ipc::Schema* schema_ = nullptr;
  int version_ = 0;
};

}  // namespace zem::format
