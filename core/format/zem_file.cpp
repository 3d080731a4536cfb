#include "format/zem_file.hpp"

#include <cstdint>
#include <cstring>
#include <new>

#include "format/file_io.hpp"
#include "format/footer.hpp"

namespace zem::format {

namespace {

uint64_t get_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Status invalid(std::string message) {
  return Status::error(ErrorKind::kInvalidData, std::move(message));
}

// Opens the corpus file for in-place writing and moves to the footer start.
Result<FileHandle> open_at_footer(const ZemFile& file) {
  Result<FileHandle> h = FileHandle::open_read_write(file.path);
  if (!h.ok()) return h;
  Status s = h->seek(file.footer_offset);
  if (!s.ok()) return s;
  return h;
}

// Puts back the parts of a ZemFile an in-place append changes, unless the
// append committed. Restoring in the destructor also covers an exception
// (memory exhaustion) escaping half-way.
class AppendCheckpoint {
 public:
  explicit AppendCheckpoint(ZemFile& f)
      : file_(f),
        num_overflow_(f.overflow_batches.size()),
        num_layers_(f.field_layers.size()),
        total_items_(f.total_items),
        footer_offset_(f.footer_offset) {}
  AppendCheckpoint(const AppendCheckpoint&) = delete;
  AppendCheckpoint& operator=(const AppendCheckpoint&) = delete;
  ~AppendCheckpoint() {
    if (committed_) return;
    file_.overflow_batches.resize(num_overflow_);
    file_.field_layers.resize(num_layers_);
    file_.total_items = total_items_;
    file_.footer_offset = footer_offset_;
  }
  void commit() { committed_ = true; }

 private:
  ZemFile& file_;
  size_t num_overflow_;
  size_t num_layers_;
  uint64_t total_items_;
  uint64_t footer_offset_;
  bool committed_ = false;
};

// A buffer of `n` bytes, or an error instead of an exception when the memory
// is not there (a descriptor may name a payload of any size up to the file's).
Result<std::vector<uint8_t>> allocate_bytes(uint64_t n) {
  if (n > SIZE_MAX) return Status::error(ErrorKind::kIo, "out of memory");
  try {
    return std::vector<uint8_t>(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return Status::error(ErrorKind::kIo,
                         "out of memory allocating " + std::to_string(n) + " bytes");
  }
}

Result<std::vector<uint8_t>> out_of_range(const char* what, size_t idx, size_t count) {
  return Status::error(ErrorKind::kOutOfRange, std::string(what) + " index " + std::to_string(idx) +
                                                   " out of range (" + std::to_string(count) +
                                                   (count == 1 ? " exists)" : " exist)"));
}

}  // namespace

Result<ZemFile> open_zem_file(const std::string& path) {
  Result<FileHandle> h = FileHandle::open_read(path);
  if (!h.ok()) return h.status();
  Result<uint64_t> size = h->size();
  if (!size.ok()) return size.status();
  uint8_t magic[4];
  if (size.value() < kHeaderSize + kTrailerSize) return invalid("File too small for ZEM2");
  Status s = h->read_exact_at(0, magic, sizeof magic);
  if (!s.ok()) return s;
  if (std::memcmp(magic, kMagic, 4) != 0) {
    return invalid("Invalid magic: expected ZEM2, got [" + std::to_string(magic[0]) + ", " +
                   std::to_string(magic[1]) + ", " + std::to_string(magic[2]) + ", " +
                   std::to_string(magic[3]) + "]");
  }
  uint8_t trailer[kTrailerSize];
  s = h->read_exact_at(size.value() - kTrailerSize, trailer, sizeof trailer);
  if (!s.ok()) return s;
  const uint64_t footer_offset = get_u64_le(trailer);
  const uint64_t footer_len = get_u64_le(trailer + 8);
  // A footer reaching past the end of the file cannot be read whole; refuse it
  // before allocating footer_len bytes.
  if (footer_offset > size.value() || footer_len > size.value() - footer_offset) {
    return Status::error(ErrorKind::kIo, "failed to fill whole buffer");
  }
  // In-place writes put payloads at footer_offset - 8 of the data region, so a
  // footer inside the 8-byte header cannot be a file this format produced.
  if (footer_offset < kHeaderSize) {
    return invalid("Footer offset " + std::to_string(footer_offset) + " lies inside the file header");
  }
  // Larger footers fail verification anyway; refuse them before allocating.
  if (footer_len > kMaxFooterSize) {
    return invalid("FlatBuffers parse error: footer of " + std::to_string(footer_len) +
                   " bytes exceeds the 2 GiB limit");
  }
  Result<std::vector<uint8_t>> buf = allocate_bytes(footer_len);
  if (!buf.ok()) return buf.status();
  s = h->read_exact_at(footer_offset, buf->data(), buf->size());
  if (!s.ok()) return s;
  s = h->close();
  if (!s.ok()) return s;

  ZemFile file;
  s = decode_footer(buf->data(), buf->size(), file);
  if (!s.ok()) return s;
  file.path = path;
  file.footer_offset = footer_offset;
  return file;
}

Result<std::vector<uint8_t>> read_batch_data(const std::string& path, uint64_t offset,
                                             uint64_t length) {
  Result<FileHandle> h = FileHandle::open_read(path);
  if (!h.ok()) return h.status();
  Result<uint64_t> size = h->size();
  if (!size.ok()) return size.status();
  const uint64_t data_size = size.value() > kHeaderSize ? size.value() - kHeaderSize : 0;
  if (offset > data_size || length > data_size - offset) {
    return Status::error(ErrorKind::kIo, "failed to fill whole buffer");
  }
  Result<std::vector<uint8_t>> out = allocate_bytes(length);
  if (!out.ok()) return out;
  Status s = h->read_exact_at(kHeaderSize + offset, out->data(), out->size());
  if (!s.ok()) return s;
  return out;
}

Status check_descriptors_fit(const std::string& path,
                             const std::vector<const std::vector<BatchDescriptor>*>& lists) {
  Result<FileHandle> h = FileHandle::open_read(path);
  if (!h.ok()) return Status::success();
  Result<uint64_t> size = h->size();
  if (!size.ok()) return Status::success();
  const uint64_t region = size.value() > kHeaderSize ? size.value() - kHeaderSize : 0;
  uint64_t claimed = 0;
  for (const std::vector<BatchDescriptor>* list : lists) {
    for (const BatchDescriptor& d : *list) {
      if (d.offset > region || d.length > region - d.offset) continue;
      claimed += d.length;
      if (claimed > region) {
        return invalid("batch descriptors overlap: together they claim more than the " +
                       std::to_string(region) + " bytes of the file's data");
      }
    }
  }
  return Status::success();
}

Result<std::vector<uint8_t>> read_base_batch(const ZemFile& file, size_t batch_idx) {
  if (batch_idx >= file.batches.size()) {
    return out_of_range("base batch", batch_idx, file.batches.size());
  }
  const BatchDescriptor& d = file.batches[batch_idx];
  return read_batch_data(file.path, d.offset, d.length);
}

Result<std::vector<uint8_t>> read_overflow_batch(const ZemFile& file, size_t batch_idx) {
  if (batch_idx >= file.overflow_batches.size()) {
    return out_of_range("overflow batch", batch_idx, file.overflow_batches.size());
  }
  const BatchDescriptor& d = file.overflow_batches[batch_idx];
  return read_batch_data(file.path, d.offset, d.length);
}

Result<std::vector<uint8_t>> read_field_layer_batch(const ZemFile& file, size_t layer_idx,
                                                    size_t batch_idx) {
  if (layer_idx >= file.field_layers.size()) {
    return out_of_range("field layer", layer_idx, file.field_layers.size());
  }
  const FieldLayer& layer = file.field_layers[layer_idx];
  if (batch_idx >= layer.batches.size()) {
    return out_of_range("field layer batch", batch_idx, layer.batches.size());
  }
  const BatchDescriptor& d = layer.batches[batch_idx];
  return read_batch_data(file.path, d.offset, d.length);
}

Status append_items(ZemFile& file, std::span<const std::span<const uint8_t>> batch_data,
                    std::span<const uint32_t> num_rows) {
  if (batch_data.size() != num_rows.size()) {
    return Status::error(ErrorKind::kInvalidArgument,
                         "batch_data and num_rows must have the same length (got " +
                             std::to_string(batch_data.size()) + " and " +
                             std::to_string(num_rows.size()) + ")");
  }
  AppendCheckpoint checkpoint(file);
  Result<FileHandle> h = open_at_footer(file);
  if (!h.ok()) return h.status();
  uint64_t r = file.footer_offset - kHeaderSize;
  for (size_t i = 0; i < batch_data.size(); ++i) {
    const uint64_t length = batch_data[i].size();
    file.overflow_batches.push_back({r, length, num_rows[i]});
    Status s = h->write_all(batch_data[i].data(), batch_data[i].size());
    if (!s.ok()) return s;
    file.total_items += num_rows[i];
    r += length;
  }
  file.footer_offset = r + kHeaderSize;
  Status s = write_footer(file, h.value());
  if (s.ok()) s = h->close();
  if (s.ok()) checkpoint.commit();
  return s;
}

Status append_field_layer(ZemFile& file, const std::string& name,
                          std::vector<FieldDescriptor> fields,
                          std::span<const std::span<const uint8_t>> batch_data) {
  AppendCheckpoint checkpoint(file);
  Result<FileHandle> h = open_at_footer(file);
  if (!h.ok()) return h.status();
  FieldLayer layer;
  layer.name = name;
  layer.fields = std::move(fields);
  uint64_t r = file.footer_offset - kHeaderSize;
  for (const auto& payload : batch_data) {
    layer.batches.push_back({r, payload.size(), 0});
    Status s = h->write_all(payload.data(), payload.size());
    if (!s.ok()) return s;
    r += payload.size();
  }
  if (!batch_data.empty()) file.footer_offset = r + kHeaderSize;
  file.field_layers.push_back(std::move(layer));
  Status s = write_footer(file, h.value());
  if (s.ok()) s = h->close();
  if (s.ok()) checkpoint.commit();
  return s;
}

Status update_metadata(ZemFile& file, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [k, v] : pairs) file.metadata.insert_or_assign(k, v);
  return update_tree(file);
}

Status update_tree(ZemFile& file) {
  Result<FileHandle> h = open_at_footer(file);
  if (!h.ok()) return h.status();
  Status s = write_footer(file, h.value());
  if (!s.ok()) return s;
  return h->close();
}

std::string compact_temp_path(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // A leading dot starts a hidden name, not an extension (".zem" has none).
  std::string stem = (dot != std::string::npos && dot > name_start) ? path.substr(0, dot) : path;
  return stem + ".zem.compact.tmp";
}

namespace {

struct CompactPayload {
  std::vector<uint8_t> bytes;
  uint32_t num_rows;
};

// Writes the compacted copy of `file` (payloads already read) to `tmp_path`,
// flushed to stable storage and closed; `next` receives its image. `created`
// tells whether the temporary file was created (and must be cleaned up on
// failure, an exception included).
Status write_compacted(const ZemFile& file, const std::string& tmp_path, uint32_t mode,
                       const std::vector<CompactPayload>& items,
                       const std::vector<std::vector<CompactPayload>>& layers, ZemFile& next,
                       bool& created) {
  Result<FileHandle> h = FileHandle::create_truncate(tmp_path);
  if (!h.ok()) return h.status();
  created = true;
  // The copy replaces the corpus file, so it gets the corpus file's
  // permissions: a private corpus must not become readable through compact.
  Status s = h->set_mode(mode);
  if (!s.ok()) return s;
  const uint8_t header[kHeaderSize] = {'Z', 'E', 'M', '2', 0, 0, 0, 0};
  s = h->write_all(header, sizeof header);
  if (!s.ok()) return s;

  next = file;
  uint64_t r = 0;
  next.batches.clear();
  next.overflow_batches.clear();
  for (const CompactPayload& p : items) {
    next.batches.push_back({r, p.bytes.size(), p.num_rows});
    s = h->write_all(p.bytes.data(), p.bytes.size());
    if (!s.ok()) return s;
    r += p.bytes.size();
  }
  for (size_t l = 0; l < layers.size(); ++l) {
    next.field_layers[l].batches.clear();
    for (const CompactPayload& p : layers[l]) {
      next.field_layers[l].batches.push_back({r, p.bytes.size(), p.num_rows});
      s = h->write_all(p.bytes.data(), p.bytes.size());
      if (!s.ok()) return s;
      r += p.bytes.size();
    }
  }
  next.footer_offset = r + kHeaderSize;
  s = write_footer(next, h.value());
  // Without the flush, a power loss after the rename could leave an empty or
  // partial file under the corpus path.
  if (s.ok()) s = h->sync();
  if (s.ok()) s = h->close();
  return s;
}

}  // namespace

Status compact(ZemFile& file) {
  if (file.overflow_batches.empty()) return Status::success();
  std::vector<const std::vector<BatchDescriptor>*> lists = {&file.batches, &file.overflow_batches};
  for (const FieldLayer& l : file.field_layers) lists.push_back(&l.batches);
  Status fits = check_descriptors_fit(file.path, lists);
  if (!fits.ok()) return fits;

  std::vector<CompactPayload> items;
  items.reserve(file.batches.size() + file.overflow_batches.size());
  for (const auto* list : {&file.batches, &file.overflow_batches}) {
    for (const BatchDescriptor& d : *list) {
      Result<std::vector<uint8_t>> bytes = read_batch_data(file.path, d.offset, d.length);
      if (!bytes.ok()) return bytes.status();
      items.push_back({std::move(bytes).value(), d.num_rows});
    }
  }
  std::vector<std::vector<CompactPayload>> layers(file.field_layers.size());
  for (size_t l = 0; l < file.field_layers.size(); ++l) {
    for (const BatchDescriptor& d : file.field_layers[l].batches) {
      Result<std::vector<uint8_t>> bytes = read_batch_data(file.path, d.offset, d.length);
      if (!bytes.ok()) return bytes.status();
      layers[l].push_back({std::move(bytes).value(), d.num_rows});
    }
  }
  Result<uint32_t> mode = file_mode(file.path);
  if (!mode.ok()) return mode.status();

  // The compacted image is built aside and installed only after the rename,
  // so that a failure leaves `file` describing the untouched corpus file.
  const std::string tmp_path = compact_temp_path(file.path);
  ZemFile next;
  // Removes the temporary file on every way out before the rename, including
  // memory exhaustion (the footer builder may throw) unwinding through here.
  struct RemoveUnlessRenamed {
    const std::string& path;
    bool created = false;
    bool renamed = false;
    ~RemoveUnlessRenamed() {
      if (created && !renamed) remove_quietly(path);
    }
  } temp{tmp_path};
  Status s = write_compacted(file, tmp_path, mode.value(), items, layers, next, temp.created);
  if (s.ok()) s = rename_path(tmp_path, file.path);
  if (!s.ok()) return s;
  temp.renamed = true;
  file = std::move(next);
  // The rename itself is durable only once the directory entry is flushed.
  // The corpus file is already the compacted one, so the in-memory state
  // stays in step with it even if this flush fails.
  return sync_parent_dir(file.path);
}

float fragmentation(const ZemFile& file) {
  if (file.total_items == 0) return 0.0f;
  uint64_t overflow_rows = 0;
  for (const BatchDescriptor& d : file.overflow_batches) overflow_rows += d.num_rows;
  return static_cast<float>(overflow_rows) / static_cast<float>(file.total_items);
}

}  // namespace zem::format
