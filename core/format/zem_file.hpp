// The .zem corpus file: in-memory image and operations.
//
// Byte layout (integers outside the footer are little-endian u64):
//   [0, 4)        magic "ZEM2"
//   [4, 8)        reserved (written as zeros, never checked)
//   [8, F)        data region: batch payloads (Arrow IPC streams) back to back
//   [F, F+L)      footer: FlatBuffers buffer, root table zem.schema.v_2.Index
//   [F+L, F+L+8)  F (absolute offset of the footer)
//   [F+L+8, +16)  L (footer length)
// Descriptor offsets are relative to the data region (file offset 8); F is
// absolute.
//
// A ZemFile keeps one read-only handle on the inode it opened, for the batch
// reads: they keep working when another writer appends or a compaction
// replaces the path. Writes open the path, lock it, check it is still the
// file this object read, and close it again before returning.
//
// In-place writes are atomic and durable: see journal.hpp for the rollback
// journal, write_in_place in zem_file.cpp for the order of the flushes. One
// writer at a time holds an exclusive advisory lock on the file (bounded
// wait, then kIo "<path> is locked by another writer").
// Operations never throw for bad files or I/O failures; they return a Status
// or Result whose message is meant for the user (see status.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/file_io.hpp"
#include "format/records.hpp"
#include "status.hpp"
#include "tree/lsh_tree.hpp"

namespace zem::format {

inline constexpr char kMagic[4] = {'Z', 'E', 'M', '2'};
inline constexpr uint64_t kHeaderSize = 8;
inline constexpr uint64_t kTrailerSize = 16;

struct ZemFile {
  std::string path;  // exactly as given to open_zem_file
  LshTree tree;
  std::vector<BatchDescriptor> batches;           // base batches, batch-index order
  std::vector<BatchDescriptor> overflow_batches;  // appended since the last compaction
  std::vector<FieldLayer> field_layers;           // layer-index order
  BuildParams build_params;
  std::unordered_map<std::string, std::string> metadata;
  uint64_t total_items = 0;    // rows of base and overflow batches
  uint64_t footer_offset = 0;  // F: absolute offset of the footer
  uint16_t embedding_dim = 0;

  // What this object last saw of the file, to notice another writer before
  // writing: which file, its size, and the footer's length and checksum.
  FileIdentity identity;
  uint64_t file_size = 0;
  uint64_t footer_length = 0;
  uint64_t footer_hash = 0;
  // Read-only handle on the inode opened; copies share it.
  std::shared_ptr<const FileHandle> reader;
};

// Opens `path` read-only, reads header, trailer and footer (one positioned
// read), verifies the footer and decodes it. A journal left by a crashed
// writer is rolled back first; the footer is read under a shared lock, so a
// writer in progress is waited for (bounded). Errors (kind, message):
//   OS open/read failure               kIo, the system's error text
//   file shorter than 24 bytes         kInvalidData, "File too small for ZEM2"
//   wrong magic                        kInvalidData, "Invalid magic: expected ZEM2, got [b0, b1, b2, b3]"
//   footer reaching past the file end  kIo, "failed to fill whole buffer" (nothing allocated)
//   footer starting inside the header  kInvalidData, "Footer offset {F} lies inside the file header"
//   verification / UTF-8 failure       kInvalidData, "FlatBuffers parse error: ..."
//   footer without a nodes vector      kInvalidData, "Index must have nodes"
//   path containing NUL                kInvalidArgument
//   journal that cannot be rolled back kIo, "hot journal ... cannot be rolled back: ..."
// The tree, descriptors and metadata are NOT checked against each other or
// against the file size; see lsh_tree.hpp and read_batch_data.
Result<ZemFile> open_zem_file(const std::string& path);

// Reads the `length` bytes of the payload at data-region offset `offset`
// (file bytes [8 + offset, 8 + offset + length)). The range is checked against
// the file size before anything is allocated: a range past the end fails with
// kIo "failed to fill whole buffer".
Result<std::vector<uint8_t>> read_batch_data(const std::string& path, uint64_t offset,
                                             uint64_t length);

// Payloads that do not overlap fit in the file, so the readable descriptors
// of `lists` together claim at most the bytes after the header. A footer
// listing one payload many times would make a reader that holds every
// payload (compact, the eager searcher) allocate a multiple of the file; this
// check refuses it before anything is read (kInvalidData, "batch descriptors
// overlap: ..."). Descriptors reaching past the end of the file are skipped:
// their reads report them. A file that cannot be opened passes (the reads
// report that too).
Status check_descriptors_fit(const std::string& path,
                             const std::vector<const std::vector<BatchDescriptor>*>& lists);

// The three batch reads. An index beyond the list fails with kOutOfRange and a
// message naming the index and the count.
Result<std::vector<uint8_t>> read_base_batch(const ZemFile& file, size_t batch_idx);
Result<std::vector<uint8_t>> read_overflow_batch(const ZemFile& file, size_t batch_idx);
Result<std::vector<uint8_t>> read_field_layer_batch(const ZemFile& file, size_t layer_idx,
                                                    size_t batch_idx);

// Writes `batch_data` (opaque payloads) as overflow batches where the footer
// starts, then a new footer and trailer after them. `num_rows[i]` is the item
// count of batch i; the lists must have the same length (kInvalidArgument,
// checked before any I/O). On failure `file` and the file on disk are both
// restored to their state before the call.
Status append_items(ZemFile& file, std::span<const std::span<const uint8_t>> batch_data,
                    std::span<const uint32_t> num_rows);

// Writes the payloads of a new field layer where the footer starts and records
// the layer (num_rows 0 per batch) in a new footer. An empty payload list adds
// a layer without batches and keeps footer_offset. Restores `file` on failure.
Status append_field_layer(ZemFile& file, const std::string& name,
                          std::vector<FieldDescriptor> fields,
                          std::span<const std::span<const uint8_t>> batch_data);

// Inserts the pairs in order (replacing existing keys), then rewrites the
// footer in place. A failed write takes the pairs back out.
Status update_metadata(ZemFile& file, const std::vector<std::pair<std::string, std::string>>& pairs);

// Rewrites the footer in place from the current in-memory state.
Status update_tree(ZemFile& file);

// Merges overflow batches into the base batches by writing a fresh copy of the
// file to compact_temp_path(path), flushing it to stable storage, renaming it
// over the path and flushing the directory. The writer lock is held from the
// first read to the rename; a temporary file left by an earlier crash is
// removed first. Former overflow batch j becomes
// base batch (old base count + j). The new file keeps the corpus file's
// permission bits. Without overflow batches it succeeds without touching
// anything. On any failure the corpus file and `file` are unchanged and a
// temporary file this call created is removed.
Status compact(ZemFile& file);

// Overflow rows / total_items in single precision; 0 when total_items is 0.
float fragmentation(const ZemFile& file);

// `path` with its extension replaced by "zem.compact.tmp":
// "corpus.zem" and "corpus" both give "corpus.zem.compact.tmp".
std::string compact_temp_path(const std::string& path);

}  // namespace zem::format
