#include "format/journal.hpp"

#include <cstring>
#include <new>

namespace zem::format {

namespace {

constexpr char kJournalMagic[4] = {'Z', 'E', 'M', 'J'};
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kJournalHeader = 4 + 4 + 8 + 8 + 8;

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
  const uint64_t count = get_u64(bytes.data() + 24);
  if (count != bytes.size() - kJournalHeader - 8) return std::nullopt;
  if (image.start > image.old_size || image.old_size - image.start != count) return std::nullopt;
  const size_t body = bytes.size() - 8;
  if (fnv1a64(bytes.data(), body) != get_u64(bytes.data() + body)) return std::nullopt;
  image.saved.assign(bytes.begin() + kJournalHeader, bytes.begin() + static_cast<long>(body));
  return image;
}

}  // namespace

uint64_t fnv1a64(const uint8_t* data, size_t len, uint64_t h) {
  for (size_t i = 0; i < len; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

std::string journal_path(const std::string& path) { return path + ".journal"; }

Result<JournalImage> write_journal(const std::string& jpath, const FileHandle& corpus,
                                   uint64_t old_size, uint64_t start, uint32_t mode) {
  JournalImage image;
  image.old_size = old_size;
  image.start = start;
  if (start > old_size) return Status::error(ErrorKind::kIo, "footer offset lies past the end of the file");
  image.saved.resize(static_cast<size_t>(old_size - start));
  Status s = corpus.read_exact_at(start, image.saved.data(), image.saved.size());
  if (!s.ok()) return s;

  std::vector<uint8_t> bytes;
  bytes.reserve(kJournalHeader + image.saved.size() + 8);
  bytes.insert(bytes.end(), kJournalMagic, kJournalMagic + 4);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(kJournalVersion >> (8 * i)));
  put_u64(bytes, old_size);
  put_u64(bytes, start);
  put_u64(bytes, image.saved.size());
  bytes.insert(bytes.end(), image.saved.begin(), image.saved.end());
  put_u64(bytes, fnv1a64(bytes.data(), bytes.size()));

  Result<FileHandle> j = FileHandle::create_truncate(jpath);
  if (!j.ok()) return j.status();
  s = j->set_mode(mode);
  if (s.ok()) s = j->write_all(bytes.data(), bytes.size());
  if (s.ok()) s = j->sync_data();
  if (s.ok()) s = j->close();
  // The journal must be findable after a power loss before the corpus file
  // is touched, so its directory entry is flushed too.
  if (s.ok()) s = sync_parent_dir(jpath);
  if (!s.ok()) {
    remove_quietly(jpath);
    return s;
  }
  return image;
}

Status roll_back(FileHandle& corpus, const JournalImage& image) {
  Status s = corpus.write_all_at(image.start, image.saved.data(), image.saved.size());
  if (s.ok()) s = corpus.set_len(image.old_size);
  if (s.ok()) s = corpus.sync_data();
  return s;
}

Status recover_journal(const std::string& path, FileHandle& corpus) {
  const std::string jpath = journal_path(path);
  if (!path_exists(jpath)) return Status::success();
  std::vector<uint8_t> bytes;
  {
    Result<FileHandle> j = FileHandle::open_read(jpath);
    if (!j.ok()) {
      if (j.status().os_errno == ENOENT) return Status::success();  // recovered meanwhile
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
  }
  std::optional<JournalImage> image = decode_journal(bytes);
  if (image) {
    Status s = roll_back(corpus, *image);
    if (!s.ok()) return cannot_roll_back(jpath, s);
  }
  Status s = remove_path(jpath);
  if (s.ok()) s = sync_parent_dir(jpath);
  if (!s.ok()) return cannot_roll_back(jpath, s);
  return Status::success();
}

Status recover_journal_by_path(const std::string& path) {
  const std::string jpath = journal_path(path);
  Result<FileHandle> h = FileHandle::open_read_write(path);
  if (!h.ok()) return cannot_roll_back(jpath, h.status());
  Status s = h->lock_exclusive(path + " is locked by another writer");
  if (!s.ok()) return s;
  s = recover_journal(path, h.value());
  h->unlock();
  return s;
}

}  // namespace zem::format
