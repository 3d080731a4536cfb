// Rollback journal of the in-place writes.
//
// An in-place write overwrites only the bytes from the footer start to the
// end of the file (the old footer and trailer) and appends after them. Before
// the first such write, the writer saves those bytes and the old length in
// "<path>.journal", together with the length and checksum the file will
// have once the write is complete, and flushes the journal and its directory
// entry. Recovery from a journal left behind:
//   - the file has exactly the promised length and checksum: the write was
//     complete (flushed before the journal was removed), the journal is
//     dropped;
//   - otherwise the saved bytes go back and the file is cut to the old
//     length: exactly the state before the write;
//   - a journal that was itself only partly written (bad checksum) means the
//     corpus file was not touched yet: it is dropped.
// Because a complete write is recognised, the flush of the corpus file is
// the commit point and the journal's removal needs no flush of its own.
//
// Journal layout (little-endian):
//   "ZEMJ", u32 version 1, u64 old_size, u64 start, u64 new_size,
//   u64 new_checksum (of corpus bytes [start, new_size) after the write),
//   u64 count, count saved bytes (corpus bytes [start, old_size) before it),
//   u64 checksum of all preceding journal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/file_io.hpp"
#include "status.hpp"

namespace zem::format {

// Streaming 64-bit checksum (not cryptographic: it detects torn and stale
// bytes, not tampering). Feeding bytes in any split gives the same value.
class Checksum {
 public:
  void update(const uint8_t* data, size_t len);
  uint64_t value() const;

 private:
  void mix(uint64_t word);
  uint64_t h_ = 0x9E3779B97F4A7C15ull;
  uint64_t total_ = 0;
  uint8_t pending_[8] = {};
  size_t num_pending_ = 0;
};

uint64_t checksum(const uint8_t* data, size_t len);

// Checksum of file bytes [offset, offset + len), read in pieces.
Result<uint64_t> checksum_range(const FileHandle& h, uint64_t offset, uint64_t len);

// "<path>.journal", with symbolic links in `path` resolved.
std::string journal_path(const std::string& path);

struct JournalImage {
  uint64_t old_size = 0;
  uint64_t start = 0;
  uint64_t new_size = 0;
  uint64_t new_checksum = 0;
  std::vector<uint8_t> saved;  // corpus bytes [start, old_size)
};

// Saves corpus bytes [image.start, image.old_size) of `corpus` (into
// image.saved) and the image into a fresh journal at `jpath` (permission
// bits `mode`), then flushes journal and directory. Removes a journal it
// could not finish.
Status write_journal(const std::string& jpath, const FileHandle& corpus, JournalImage& image,
                     uint32_t mode);

// Puts the saved bytes back, cuts the file to the old length and flushes it.
Status roll_back(FileHandle& corpus, const JournalImage& image);

// With both lock bytes of `corpus` (read-write) held exclusively: recovers from a
// journal a writer left (see above), then removes it and flushes the
// directory. No journal: nothing to do. Errors say the journal cannot be
// rolled back and why.
Status recover_journal(const std::string& path, FileHandle& corpus);

// With the in-place lock byte held (shared suffices): whether a journal
// beside `path` describes a write that did not finish, i.e. one that must be
// rolled back before the file can be read. A torn journal or one of a
// finished write can be read past without write access.
Result<bool> journal_needs_rollback(const std::string& path, const FileHandle& corpus);

// For readers: recovers from a journal at `path` left by a crashed writer,
// taking both lock bytes exclusively for the time it takes.
Status recover_journal_by_path(const std::string& path);

}  // namespace zem::format
