// Writes a complete corpus file (header, payloads, footer, trailer) under a
// temporary name in the target's directory and renames it into place, so the
// target path only ever holds the old file or the finished new one.
//
// The temporary file is created exclusively (O_EXCL, O_NOFOLLOW: nothing
// planted at that name is followed or reused), flushed to stable storage
// before the rename, and the directory is flushed after it. Any failure, and
// destruction without finish(), removes the temporary file. Without
// `overwrite` an existing target is refused both up front and at the rename
// (which then does not replace a file that appeared meanwhile).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "format/records.hpp"
#include "format/zem_file.hpp"
#include "format/file_io.hpp"
#include "status.hpp"

namespace zem::format {

// Message prefix of the error for an existing target without overwrite (the
// bindings raise FileExistsError for it).
inline constexpr char kTargetExists[] = "File exists: ";

class ContainerWriter {
 public:
  static Result<ContainerWriter> create(const std::string& path, bool overwrite);
  ContainerWriter(ContainerWriter&& other) noexcept;
  ContainerWriter& operator=(ContainerWriter&&) = delete;
  ContainerWriter(const ContainerWriter&) = delete;
  ~ContainerWriter();

  // Appends one item payload as the next base batch.
  Status add_item_batch(std::span<const uint8_t> payload, uint32_t num_rows);
  // Appends the payloads of one field layer (num_rows 0 per batch).
  Status add_field_layer(const std::string& name, std::vector<FieldDescriptor> fields,
                         const std::vector<std::vector<uint8_t>>& payloads);

  size_t num_item_batches() const { return batches_.size(); }

  // Takes tree, build parameters, metadata, embedding_dim and total_items
  // from `image`, the descriptors from what was added; writes footer and
  // trailer, flushes and renames. On success `image` describes the new file
  // (path = the target).
  Status finish(ZemFile& image);

 private:
  ContainerWriter() = default;
  Status write(const void* data, size_t len);

  FileHandle file_;
  std::string path_, tmp_;  // tmp_ is set once the temporary file is ours
  bool overwrite_ = false;
  bool done_ = false;
  uint64_t pos_ = 0;  // bytes written so far
  std::vector<BatchDescriptor> batches_;
  std::vector<FieldLayer> layers_;
};

}  // namespace zem::format
