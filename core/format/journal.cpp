#include "format/journal.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

namespace zem::format {

namespace {

constexpr char kJournalMagic[4] = {'Z', 'E', 'M', 'J'};
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kJournalHeader = 4 + 4 + 8 + 8 + 8 + 8 + 8;

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Status cannot_roll_back(const std::string& jpath, const Status& why) {
  return why.prefixed("hot journal " + jpath + " cannot be rolled back: ");
}

// Decodes a journal file's bytes; nullopt when torn or not a journal.
std::optional<JournalImage> decode_journal(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kJournalHeader + 8) return std::nullopt;
  if (std::memcmp(bytes.data(), kJournalMagic, 4) != 0) return std::nullopt;
  uint32_t version = 0;
  for (int i = 3; i >= 0; --i) version = (version << 8) | bytes[4 + i];
  if (version != kJournalVersion) return std::nullopt;
  JournalImage image;
  image.old_size = get_u64(bytes.data() + 8);
  image.start = get_u64(bytes.data() + 16);
  image.new_size = get_u64(bytes.data() + 24);
  image.new_checksum = get_u64(bytes.data() + 32);
  const uint64_t count = get_u64(bytes.data() + 40);
  if (count != bytes.size() - kJournalHeader - 8) return std::nullopt;
  if (image.start > image.old_size || image.old_size - image.start != count) return std::nullopt;
  if (image.new_size < image.start) return std::nullopt;
  const size_t body = bytes.size() - 8;
  if (checksum(bytes.data(), body) != get_u64(bytes.data() + body)) return std::nullopt;
  image.saved.assign(bytes.begin() + kJournalHeader, bytes.begin() + static_cast<long>(body));
  return image;
}

}  // namespace

void Checksum::mix(uint64_t word) {
  h_ = (h_ ^ word) * 0xFF51AFD7ED558CCDull;
  h_ ^= h_ >> 29;
}

void Checksum::update(const uint8_t* data, size_t len) {
  total_ += len;
  while (len > 0 && num_pending_ > 0 && num_pending_ < 8) {
    pending_[num_pending_++] = *data++;
    --len;
    if (num_pending_ == 8) {
      mix(get_u64(pending_));
      num_pending_ = 0;
    }
  }
  for (; len >= 8; data += 8, len -= 8) mix(get_u64(data));
  for (; len > 0; --len) pending_[num_pending_++] = *data++;
}

uint64_t Checksum::value() const {
  Checksum tail = *this;
  uint8_t last[8] = {};
  std::memcpy(last, pending_, num_pending_);
  tail.mix(get_u64(last));
  tail.mix(total_);
  return tail.h_;
}

uint64_t checksum(const uint8_t* data, size_t len) {
  Checksum c;
  c.update(data, len);
  return c.value();
}

Result<uint64_t> checksum_range(const FileHandle& h, uint64_t offset, uint64_t len) {
  std::vector<uint8_t> piece(static_cast<size_t>(len < (1u << 20) ? len : (1u << 20)));
  Checksum c;
  while (len > 0) {
    const size_t n = len < piece.size() ? static_cast<size_t>(len) : piece.size();
    Status s = h.read_exact_at(offset, piece.data(), n);
    if (!s.ok()) return s;
    c.update(piece.data(), n);
    offset += n;
    len -= n;
  }
  return c.value();
}

std::string journal_path(const std::string& path) {
  // Beside the file itself, not beside a symbolic link to it: every name
  // that leads to the file must find the same journal.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return path + ".journal";
  std::string resolved(real);
  std::free(real);
  return resolved + ".journal";
}

Status write_journal(const std::string& jpath, const FileHandle& corpus, JournalImage& image,
                     uint32_t mode) {
  if (image.start > image.old_size) {
    return Status::error(ErrorKind::kIo, "footer offset lies past the end of the file");
  }
  image.saved.resize(static_cast<size_t>(image.old_size - image.start));
  Status s = corpus.read_exact_at(image.start, image.saved.data(), image.saved.size());
  if (!s.ok()) return s;

  std::vector<uint8_t> bytes;
  bytes.reserve(kJournalHeader + image.saved.size() + 8);
  bytes.insert(bytes.end(), kJournalMagic, kJournalMagic + 4);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(kJournalVersion >> (8 * i)));
  put_u64(bytes, image.old_size);
  put_u64(bytes, image.start);
  put_u64(bytes, image.new_size);
  put_u64(bytes, image.new_checksum);
  put_u64(bytes, image.saved.size());
  bytes.insert(bytes.end(), image.saved.begin(), image.saved.end());
  put_u64(bytes, checksum(bytes.data(), bytes.size()));

  Result<FileHandle> j = FileHandle::create_truncate(jpath);
  if (!j.ok()) return j.status();
  s = j->set_mode(mode);
  if (s.ok()) s = j->write_all(bytes.data(), bytes.size());
  if (s.ok()) s = j->sync_data();
  if (s.ok()) s = j->close();
  // The journal must be findable after a power loss before the corpus file
  // is touched, so its directory entry is flushed too.
  if (s.ok()) s = sync_parent_dir(jpath);
  if (!s.ok()) remove_quietly(jpath);
  return s;
}

namespace {

// Whether the corpus file is exactly what the journalled write promised.
bool write_completed(const FileHandle& corpus, const JournalImage& image) {
  Result<uint64_t> size = corpus.size();
  if (!size.ok() || size.value() != image.new_size) return false;
  Result<uint64_t> sum = checksum_range(corpus, image.start, image.new_size - image.start);
  return sum.ok() && sum.value() == image.new_checksum;
}

}  // namespace

Status roll_back(FileHandle& corpus, const JournalImage& image) {
  Status s = corpus.write_all_at(image.start, image.saved.data(), image.saved.size());
  if (s.ok()) s = corpus.set_len(image.old_size);
  if (s.ok()) s = corpus.sync_data();
  return s;
}

namespace {

// The journal at `jpath`: nullopt when there is none or it is torn (which
// says the corpus file was not touched).
Result<std::optional<JournalImage>> read_journal(const std::string& jpath) {
  std::vector<uint8_t> bytes;
  Result<FileHandle> j = FileHandle::open_read(jpath);
  if (!j.ok()) {
    if (j.status().os_errno == ENOENT) return std::optional<JournalImage>();
    return cannot_roll_back(jpath, j.status());
  }
  Result<uint64_t> size = j->size();
  if (!size.ok()) return cannot_roll_back(jpath, size.status());
  try {
    bytes.resize(static_cast<size_t>(size.value()));
  } catch (const std::bad_alloc&) {
    return cannot_roll_back(jpath, Status::error(ErrorKind::kIo, "out of memory"));
  }
  Status s = j->read_exact_at(0, bytes.data(), bytes.size());
  if (!s.ok()) return cannot_roll_back(jpath, s);
  return decode_journal(bytes);
}

}  // namespace

Result<bool> journal_needs_rollback(const std::string& path, const FileHandle& corpus) {
  if (!path_exists(journal_path(path))) return false;
  Result<std::optional<JournalImage>> image = read_journal(journal_path(path));
  if (!image.ok()) return image.status();
  return image.value().has_value() && !write_completed(corpus, *image.value());
}

Status recover_journal(const std::string& path, FileHandle& corpus) {
  const std::string jpath = journal_path(path);
  if (!path_exists(jpath)) return Status::success();
  Result<std::optional<JournalImage>> image = read_journal(jpath);
  if (!image.ok()) return image.status();
  if (image.value() && !write_completed(corpus, *image.value())) {
    Status s = roll_back(corpus, *image.value());
    if (!s.ok()) return cannot_roll_back(jpath, s);
  }
  Status s = remove_path(jpath);
  if (s.ok() || s.os_errno == ENOENT) s = sync_parent_dir(jpath);
  if (!s.ok()) return cannot_roll_back(jpath, s);
  return Status::success();
}

Status recover_journal_by_path(const std::string& path) {
  const std::string jpath = journal_path(path);
  Result<FileHandle> h = FileHandle::open_read_write(path);
  if (!h.ok()) return cannot_roll_back(jpath, h.status());
  const std::string busy = path + " is locked by another writer";
  Status s = h->lock(LockByte::kWriter, true, busy);
  if (s.ok()) s = h->lock(LockByte::kInPlace, true, busy);
  if (s.ok()) s = recover_journal(path, h.value());
  return s;  // closing the handle releases the locks
}

}  // namespace zem::format
