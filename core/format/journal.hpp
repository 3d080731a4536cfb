// Rollback journal of the in-place writes.
//
// An in-place write overwrites only the bytes from the footer start to the
// end of the file (the old footer and trailer) and appends after them. Before
// the first such write, the writer saves those bytes and the old length in
// "<path>.journal" and flushes it (file and directory). The journal's removal
// is the commit point: while it exists, the corpus file may be half-written,
// and putting the saved bytes back and cutting the file to the old length
// gives exactly the state before the write. A journal that was itself only
// partly written (bad checksum) means the corpus file was not touched yet.
//
// Journal layout (little-endian):
//   "ZEMJ", u32 version 1, u64 old_size, u64 start, u64 count,
//   count saved bytes (corpus bytes [start, old_size)), u64 FNV-1a of all
//   preceding bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/file_io.hpp"
#include "status.hpp"

namespace zem::format {

std::string journal_path(const std::string& path);

struct JournalImage {
  uint64_t old_size = 0;
  uint64_t start = 0;
  std::vector<uint8_t> saved;  // corpus bytes [start, old_size)
};

// Saves corpus bytes [start, old_size) of `corpus` into a fresh journal at
// `jpath` (permission bits `mode`) and flushes journal and directory.
// Returns the image for an immediate rollback. Removes a journal it could not
// finish.
Result<JournalImage> write_journal(const std::string& jpath, const FileHandle& corpus,
                                   uint64_t old_size, uint64_t start, uint32_t mode);

// Puts the saved bytes back, cuts the file to the old length and flushes it.
Status roll_back(FileHandle& corpus, const JournalImage& image);

// With the exclusive lock on `corpus` (read-write) held: rolls a journal left
// by a crashed writer back (a torn one is just dropped), then removes it and
// flushes the directory. No journal: nothing to do. Errors say the journal
// cannot be rolled back and why.
Status recover_journal(const std::string& path, FileHandle& corpus);

// For readers: rolls back a journal at `path` left by a crashed writer,
// taking the exclusive lock for the time it takes.
Status recover_journal_by_path(const std::string& path);

// FNV-1a, 64 bits.
uint64_t fnv1a64(const uint8_t* data, size_t len, uint64_t h = 1469598103934665603ull);

}  // namespace zem::format
