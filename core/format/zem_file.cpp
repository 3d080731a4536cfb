#include "format/zem_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "format/file_io.hpp"
#include "format/footer.hpp"
#include "format/journal.hpp"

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

// Puts back the parts of a ZemFile an in-place write changes, unless the
// write committed. Restoring in the destructor also covers an exception
// (memory exhaustion) escaping half-way.
class WriteCheckpoint {
 public:
  WriteCheckpoint(ZemFile& f, bool with_metadata)
      : file_(f),
        num_overflow_(f.overflow_batches.size()),
        num_layers_(f.field_layers.size()),
        total_items_(f.total_items),
        footer_offset_(f.footer_offset) {
    if (with_metadata) metadata_ = f.metadata;
  }
  WriteCheckpoint(const WriteCheckpoint&) = delete;
  WriteCheckpoint& operator=(const WriteCheckpoint&) = delete;
  ~WriteCheckpoint() {
    if (committed_) return;
    file_.overflow_batches.resize(num_overflow_);
    file_.field_layers.resize(num_layers_);
    file_.total_items = total_items_;
    file_.footer_offset = footer_offset_;
    if (metadata_) file_.metadata = std::move(*metadata_);
  }
  void commit() { committed_ = true; }

 private:
  ZemFile& file_;
  size_t num_overflow_;
  size_t num_layers_;
  uint64_t total_items_;
  uint64_t footer_offset_;
  std::optional<std::unordered_map<std::string, std::string>> metadata_;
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

namespace {

// Reads and decodes the footer of the open file `h` (path kept as given).
Result<ZemFile> read_footer_from(const FileHandle& h, const std::string& path) {
  Result<uint64_t> size = h.size();
  if (!size.ok()) return size.status();
  uint8_t magic[4];
  if (size.value() < kHeaderSize + kTrailerSize) return invalid("File too small for ZEM2");
  Status s = h.read_exact_at(0, magic, sizeof magic);
  if (!s.ok()) return s;
  if (std::memcmp(magic, kMagic, 4) != 0) {
    return invalid("Invalid magic: expected ZEM2, got [" + std::to_string(magic[0]) + ", " +
                   std::to_string(magic[1]) + ", " + std::to_string(magic[2]) + ", " +
                   std::to_string(magic[3]) + "]");
  }
  uint8_t trailer[kTrailerSize];
  s = h.read_exact_at(size.value() - kTrailerSize, trailer, sizeof trailer);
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
  s = h.read_exact_at(footer_offset, buf->data(), buf->size());
  if (!s.ok()) return s;
  Result<FileIdentity> id = h.identity();
  if (!id.ok()) return id.status();

  ZemFile file;
  s = decode_footer(buf->data(), buf->size(), file);
  if (!s.ok()) return s;
  file.path = path;
  file.footer_offset = footer_offset;
  file.identity = id.value();
  file.file_size = size.value();
  file.footer_length = footer_len;
  file.footer_hash = checksum(buf->data(), buf->size());
  return file;
}

bool lock_unsupported(const Status& s) {
  return s.os_errno == ENOLCK || s.os_errno == EOPNOTSUPP || s.os_errno == ENOSYS ||
         s.os_errno == EINVAL;
}

std::string locked_message(const std::string& path) {
  return path + " is locked by another writer";
}

Result<std::vector<uint8_t>> read_batch_at(const FileHandle& h, uint64_t offset, uint64_t length) {
  Result<uint64_t> size = h.size();
  if (!size.ok()) return size.status();
  const uint64_t data_size = size.value() > kHeaderSize ? size.value() - kHeaderSize : 0;
  if (offset > data_size || length > data_size - offset) {
    return Status::error(ErrorKind::kIo, "failed to fill whole buffer");
  }
  Result<std::vector<uint8_t>> out = allocate_bytes(length);
  if (!out.ok()) return out;
  Status s = h.read_exact_at(kHeaderSize + offset, out->data(), out->size());
  if (!s.ok()) return s;
  return out;
}

Result<std::vector<uint8_t>> read_descriptor(const ZemFile& file, const BatchDescriptor& d) {
  if (file.reader) return read_batch_at(*file.reader, d.offset, d.length);
  return read_batch_data(file.path, d.offset, d.length);
}

}  // namespace

Result<ZemFile> open_zem_file(const std::string& path) {
  // The footer is read under the shared in-place lock. A journal found then
  // belongs to a writer that died (a live one would hold the lock): roll it
  // back (a write that did not finish) or drop it (a torn journal or one of
  // a finished write), and look again. Without write access, only the
  // second kind can be read past. A compaction renaming a new file over the
  // path between our open and our lock makes us look again too.
  bool read_past_journal = false;
  for (int attempt = 0;; ++attempt) {
    Result<FileHandle> h = FileHandle::open_read(path);
    if (!h.ok()) return h.status();
    // File systems without advisory locks still serve readers (a writer
    // there refuses instead: it cannot exclude others).
    Status s = h->lock(LockByte::kInPlace, false, locked_message(path));
    if (!s.ok() && !lock_unsupported(s)) return s;
    const bool retry_allowed = attempt < 3;
    if (path_exists(journal_path(path))) {
      Result<bool> undo = journal_needs_rollback(path, h.value());
      if (!undo.ok()) return undo.status();
      if (undo.value() || !read_past_journal) {
        h->unlock(LockByte::kInPlace);
        if (!retry_allowed) {
          return Status::error(ErrorKind::kIo,
                               "hot journal " + journal_path(path) + " keeps coming back");
        }
        s = recover_journal_by_path(path);
        if (!s.ok() && undo.value()) return s;
        read_past_journal = !s.ok();
        continue;
      }
    }
    Result<FileIdentity> now = path_identity(path);
    Result<FileIdentity> mine = h->identity();
    if (retry_allowed && now.ok() && mine.ok() && !(now.value() == mine.value())) continue;
    Result<ZemFile> file = read_footer_from(h.value(), path);
    h->unlock(LockByte::kInPlace);
    if (!file.ok()) return file;
    file->reader = std::make_shared<FileHandle>(std::move(h).value());
    return file;
  }
}

Result<std::vector<uint8_t>> read_batch_data(const std::string& path, uint64_t offset,
                                             uint64_t length) {
  Result<FileHandle> h = FileHandle::open_read(path);
  if (!h.ok()) return h.status();
  return read_batch_at(h.value(), offset, length);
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
  return read_descriptor(file, file.batches[batch_idx]);
}

Result<std::vector<uint8_t>> read_overflow_batch(const ZemFile& file, size_t batch_idx) {
  if (batch_idx >= file.overflow_batches.size()) {
    return out_of_range("overflow batch", batch_idx, file.overflow_batches.size());
  }
  return read_descriptor(file, file.overflow_batches[batch_idx]);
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
  return read_descriptor(file, layer.batches[batch_idx]);
}

namespace {

bool is_prefix(const std::vector<BatchDescriptor>& a, const std::vector<BatchDescriptor>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Whether `now` (read from the file) can be what another writer made of
// `seen` with in-place writes: same base batches and dimension, our overflow
// batches and layers still first, the footer not moved backwards.
bool extends(const ZemFile& now, const ZemFile& seen) {
  if (now.footer_offset < seen.footer_offset || now.embedding_dim != seen.embedding_dim) return false;
  if (now.batches != seen.batches || !is_prefix(seen.overflow_batches, now.overflow_batches)) {
    return false;
  }
  if (now.field_layers.size() < seen.field_layers.size()) return false;
  return std::equal(seen.field_layers.begin(), seen.field_layers.end(), now.field_layers.begin());
}

Status changed_under_us(const ZemFile& file, const char* how) {
  return Status::error(ErrorKind::kIo, file.path + " was " + how +
                                           " by another program since it was opened; open it again");
}

// Whether size, trailer and footer checksum of the open file `h` are those
// this object remembers.
Result<bool> same_footer(const ZemFile& file, const FileHandle& h) {
  Result<uint64_t> size = h.size();
  if (!size.ok()) return size.status();
  if (size.value() != file.file_size || size.value() < kHeaderSize + kTrailerSize) return false;
  uint8_t trailer[kTrailerSize];
  Status s = h.read_exact_at(size.value() - kTrailerSize, trailer, sizeof trailer);
  if (!s.ok()) return s;
  if (get_u64_le(trailer) != file.footer_offset || get_u64_le(trailer + 8) != file.footer_length ||
      file.footer_offset > size.value() - kTrailerSize ||
      file.footer_length > size.value() - kTrailerSize - file.footer_offset) {
    return false;
  }
  Result<uint64_t> hash = checksum_range(h, file.footer_offset, file.footer_length);
  if (!hash.ok()) return hash.status();
  return hash.value() == file.footer_hash;
}

// Brings `file` up to date with what another writer committed since this
// object last read or wrote the file; a file cut short or rewritten is refused.
Status refresh(ZemFile& file, const FileHandle& h) {
  Result<bool> same = same_footer(file, h);
  if (!same.ok()) return same.status();
  if (same.value()) return Status::success();
  Result<ZemFile> now = read_footer_from(h, file.path);
  // The system refusing a read, or memory running out, says nothing about
  // what another program did to the file.
  if (!now.ok() && now.status().os_errno != 0) return now.status();
  if (!now.ok() && now.message().rfind("out of memory", 0) == 0) return now.status();
  if (!now.ok() || !extends(now.value(), file)) return changed_under_us(file, "truncated or rewritten");
  now->reader = file.reader;
  file = std::move(now).value();
  return Status::success();
}

// Opens the corpus file for writing with both lock bytes held exclusively,
// makes sure it is the file this object read, rolls back what a crashed
// writer left, and catches up with other writers.
Result<FileHandle> acquire_for_write(ZemFile& file) {
  Result<FileHandle> h = FileHandle::open_read_write(file.path);
  if (!h.ok()) return h.status();
  Status s = h->lock(LockByte::kWriter, true, locked_message(file.path));
  if (s.ok()) s = h->lock(LockByte::kInPlace, true, locked_message(file.path));
  if (!s.ok()) return s;
  Result<FileIdentity> id = h->identity();
  if (!id.ok()) return id.status();
  if (!(id.value() == file.identity)) return changed_under_us(file, "replaced");
  s = recover_journal(file.path, h.value());
  if (!s.ok()) return s;
  s = refresh(file, h.value());
  if (!s.ok()) return s;
  return h;
}

// Remembers what the file looks like after this object's own write.
void note_written(ZemFile& file, const FileHandle& h) {
  file.footer_hash = 0;  // forces a full re-read if what follows fails
  Result<uint64_t> size = h.size();
  if (!size.ok() || size.value() < kTrailerSize) return;
  file.file_size = size.value();
  uint8_t trailer[kTrailerSize];
  if (!h.read_exact_at(size.value() - kTrailerSize, trailer, sizeof trailer).ok()) return;
  file.footer_length = get_u64_le(trailer + 8);
  Result<uint64_t> hash = checksum_range(h, file.footer_offset, file.footer_length);
  if (hash.ok()) file.footer_hash = hash.value();
}

void put_u64_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The in-place write protocol. `stage` updates `file` to the state after the
// write and lists the payloads to write from the old footer_offset on; the
// footer and trailer follow them. Order:
//   1. lock, check, catch up (acquire_for_write);
//   2. journal: the bytes from footer_offset to the end, and the length and
//      checksum of the finished write; flushed with its directory entry;
//   3. payloads, footer, trailer, cut, then fdatasync of the corpus file:
//      the commit point (recovery recognises the finished write);
//   4. removal of the journal, not flushed (a journal that reappears after
//      a power loss describes a finished write and is dropped).
// A failure before the commit point rolls the file back at once and
// restores `file`; after it the write has happened and is reported as such.
template <class Stage>
Status write_in_place(ZemFile& file, bool saves_metadata, Stage&& stage) {
  Result<FileHandle> locked = acquire_for_write(file);
  if (!locked.ok()) return locked.status();
  FileHandle& h = locked.value();
  WriteCheckpoint checkpoint(file, saves_metadata);
  Result<uint32_t> mode = file_mode(file.path);
  if (!mode.ok()) return mode.status();

  JournalImage image;
  image.old_size = file.file_size;
  image.start = file.footer_offset;
  std::vector<std::span<const uint8_t>> payloads;
  stage(payloads);
  Result<std::vector<uint8_t>> footer = build_footer(file);
  if (!footer.ok()) return footer.status();
  uint8_t trailer[kTrailerSize];
  put_u64_le(trailer, file.footer_offset);
  put_u64_le(trailer + 8, footer->size());
  Checksum promised;
  for (const auto& p : payloads) promised.update(p.data(), p.size());
  promised.update(footer->data(), footer->size());
  promised.update(trailer, sizeof trailer);
  image.new_size = file.footer_offset + footer->size() + kTrailerSize;
  image.new_checksum = promised.value();

  const std::string jpath = journal_path(file.path);
  Status s = write_journal(jpath, h, image, mode.value());
  if (!s.ok()) return s;
  s = h.seek(image.start);
  for (size_t i = 0; s.ok() && i < payloads.size(); ++i) {
    s = h.write_all(payloads[i].data(), payloads[i].size());
  }
  if (s.ok()) s = h.write_all(footer->data(), footer->size());
  if (s.ok()) s = h.write_all(trailer, sizeof trailer);
  if (s.ok()) s = h.set_len(image.new_size);
  if (s.ok()) s = h.sync_data();
  if (!s.ok()) {
    Status undo = roll_back(h, image);
    if (undo.ok()) undo = remove_path(jpath);
    if (undo.ok()) undo = sync_parent_dir(jpath);
    if (!undo.ok()) {
      s.message += " (rolling back failed too: " + undo.message +
                   "; the journal is rolled back when the file is next opened)";
    }
    return s;
  }
  checkpoint.commit();
  file.file_size = image.new_size;
  file.footer_length = footer->size();
  file.footer_hash = checksum(footer->data(), footer->size());
  // Committed: a journal that cannot be removed is dropped by the next open
  // or write, which finds the write finished.
  (void)remove_path(jpath);
  return Status::success();
}

}  // namespace

Status append_items(ZemFile& file, std::span<const std::span<const uint8_t>> batch_data,
                    std::span<const uint32_t> num_rows) {
  if (batch_data.size() != num_rows.size()) {
    return Status::error(ErrorKind::kInvalidArgument,
                         "batch_data and num_rows must have the same length (got " +
                             std::to_string(batch_data.size()) + " and " +
                             std::to_string(num_rows.size()) + ")");
  }
  return write_in_place(file, false, [&](std::vector<std::span<const uint8_t>>& payloads) {
    uint64_t r = file.footer_offset - kHeaderSize;
    for (size_t i = 0; i < batch_data.size(); ++i) {
      file.overflow_batches.push_back({r, batch_data[i].size(), num_rows[i]});
      payloads.push_back(batch_data[i]);
      file.total_items += num_rows[i];
      r += batch_data[i].size();
    }
    file.footer_offset = r + kHeaderSize;
  });
}

Status append_field_layer(ZemFile& file, const std::string& name,
                          std::vector<FieldDescriptor> fields,
                          std::span<const std::span<const uint8_t>> batch_data) {
  return write_in_place(file, false, [&](std::vector<std::span<const uint8_t>>& payloads) {
    FieldLayer layer;
    layer.name = name;
    layer.fields = std::move(fields);
    uint64_t r = file.footer_offset - kHeaderSize;
    for (const auto& payload : batch_data) {
      layer.batches.push_back({r, payload.size(), 0});
      payloads.push_back(payload);
      r += payload.size();
    }
    if (!batch_data.empty()) file.footer_offset = r + kHeaderSize;
    file.field_layers.push_back(std::move(layer));
  });
}

Status update_metadata(ZemFile& file, const std::vector<std::pair<std::string, std::string>>& pairs) {
  return write_in_place(file, true, [&](std::vector<std::span<const uint8_t>>&) {
    for (const auto& [k, v] : pairs) file.metadata.insert_or_assign(k, v);
  });
}

Status update_tree(ZemFile& file) {
  return write_in_place(file, false, [](std::vector<std::span<const uint8_t>>&) {});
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
  // Held from the first read to the rename: no other writer can add a batch
  // that the copy would miss.
  Result<FileHandle> locked = acquire_for_write(file);
  if (!locked.ok()) return locked.status();
  FileHandle& h = locked.value();
  // The corpus file is only read from here on: readers need not wait.
  h.unlock(LockByte::kInPlace);
  std::vector<const std::vector<BatchDescriptor>*> lists = {&file.batches, &file.overflow_batches};
  for (const FieldLayer& l : file.field_layers) lists.push_back(&l.batches);
  Status fits = check_descriptors_fit(file.path, lists);
  if (!fits.ok()) return fits;
  const std::string tmp_path = compact_temp_path(file.path);
  // Left by a compaction that crashed; nobody else writes it while we hold
  // the lock.
  remove_quietly(tmp_path);

  std::vector<CompactPayload> items;
  items.reserve(file.batches.size() + file.overflow_batches.size());
  for (const auto* list : {&file.batches, &file.overflow_batches}) {
    for (const BatchDescriptor& d : *list) {
      Result<std::vector<uint8_t>> bytes = read_batch_at(h, d.offset, d.length);
      if (!bytes.ok()) return bytes.status();
      items.push_back({std::move(bytes).value(), d.num_rows});
    }
  }
  std::vector<std::vector<CompactPayload>> layers(file.field_layers.size());
  for (size_t l = 0; l < file.field_layers.size(); ++l) {
    for (const BatchDescriptor& d : file.field_layers[l].batches) {
      Result<std::vector<uint8_t>> bytes = read_batch_at(h, d.offset, d.length);
      if (!bytes.ok()) return bytes.status();
      layers[l].push_back({std::move(bytes).value(), d.num_rows});
    }
  }
  Result<uint32_t> mode = file_mode(file.path);
  if (!mode.ok()) return mode.status();

  // The compacted image is built aside and installed only after the rename,
  // so that a failure leaves `file` describing the untouched corpus file.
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
  // Opened before the rename, so that it is the inode we wrote.
  Result<FileHandle> reader = s.ok() ? FileHandle::open_read(tmp_path) : Result<FileHandle>(s);
  if (!reader.ok()) return reader.status();
  Result<FileIdentity> id = reader->identity();
  if (!id.ok()) return id.status();
  // A journal removed after an earlier write was not flushed away; it must
  // not reappear beside the compacted file, which it does not describe.
  if (s.ok()) s = sync_parent_dir(file.path);
  if (!s.ok()) return s;
  s = rename_path(tmp_path, file.path);
  if (!s.ok()) return s;
  temp.renamed = true;
  next.identity = id.value();
  note_written(next, reader.value());
  next.reader = std::make_shared<FileHandle>(std::move(reader).value());
  file = std::move(next);
  // The rename itself is durable only once the directory entry is flushed.
  // The rename was the commit point, so a failing flush is not reported as
  // a failed compaction (the caller would compact again for nothing).
  (void)sync_parent_dir(file.path);
  return Status::success();
}

float fragmentation(const ZemFile& file) {
  if (file.total_items == 0) return 0.0f;
  uint64_t overflow_rows = 0;
  for (const BatchDescriptor& d : file.overflow_batches) overflow_rows += d.num_rows;
  return static_cast<float>(overflow_rows) / static_cast<float>(file.total_items);
}

}  // namespace zem::format
