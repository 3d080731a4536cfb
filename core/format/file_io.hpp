// Move-only owner of one open file descriptor, with the few operations the
// corpus file needs. Every failure comes back as a Status carrying the
// operating system's error text; the descriptor is closed on destruction, so
// every early return closes the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "status.hpp"

namespace zem::format {

// Which file a handle or path refers to; a rename over the path changes it.
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The corpus file's lock bytes. Every writer holds kWriter exclusively for
// the whole operation; kInPlace is held exclusively while the file's bytes
// are being changed in place, and shared by readers while they read the
// footer. A compaction (which writes a copy) thus keeps other writers out
// without making readers wait.
enum class LockByte : uint8_t { kWriter = 0, kInPlace = 1 };

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  static Result<FileHandle> open_read(const std::string& path);
  // Read and write; never creates or truncates.
  static Result<FileHandle> open_read_write(const std::string& path);
  // Creates (mode 0666 before the umask) or truncates, for writing.
  static Result<FileHandle> create_truncate(const std::string& path);
  // Creates a new file for writing; fails when anything, a symbolic link
  // included, already has the name.
  static Result<FileHandle> create_exclusive(const std::string& path);

  bool is_open() const { return fd_ >= 0; }

  Result<uint64_t> size() const;
  // Reads exactly `len` bytes at absolute `offset` into `out` (caller-owned,
  // `len` bytes). Fails with "failed to fill whole buffer" when the file ends
  // first. Does not move the position.
  Status read_exact_at(uint64_t offset, void* out, size_t len) const;

  // Sequential writing from the current position.
  Status seek(uint64_t offset);
  Result<uint64_t> position() const;
  Status write_all(const void* data, size_t len);
  Status set_len(uint64_t len);
  Status sync();  // data and metadata to stable storage
  // Data and the metadata needed to read it back (the size) to stable
  // storage. Both flushes are skipped when syncs_enabled() is false.
  Status sync_data();
  // Positioned write of all `len` bytes; does not move the position.
  Status write_all_at(uint64_t offset, const void* data, size_t len);

  // Advisory locks on one byte of the file (open-file-description locks:
  // two handles of one process exclude each other as two processes do, and
  // closing another descriptor of the file releases nothing). Both wait at
  // most lock_timeout_ms() and then fail with kIo and `busy_message`.
  Status lock(LockByte byte, bool exclusive, const std::string& busy_message);
  void unlock(LockByte byte);

  // Device and inode of the open file.
  Result<FileIdentity> identity() const;
  Status set_mode(uint32_t mode);  // permission bits, exactly (no umask)
  Status close();  // reports a failing close; the destructor ignores it

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Operating-system error for the current errno (kIo, the system's text, the
// errno itself).
Status os_error();

// Identity of the file `path` names now (following symbolic links).
Result<FileIdentity> path_identity(const std::string& path);

// Whether `path` names anything (a failing stat other than ENOENT counts as
// present, so that the caller's open reports the real error).
bool path_exists(const std::string& path);

// Removes `path`, reporting failure.
Status remove_path(const std::string& path);

// False only when the benchmark switch ZEM_BENCH_NO_SYNC=1 is set: measures
// what the flushes to stable storage cost. Never set it for real data.
bool syncs_enabled();

// Bounded wait of the advisory locks: ZEM_LOCK_TIMEOUT_MS, default 5000.
int lock_timeout_ms();

// Permission bits (mode & 07777) of the file at `path`.
Result<uint32_t> file_mode(const std::string& path);

// Renames `from` over `to` in one step.
Status rename_path(const std::string& from, const std::string& to);
// Removes `path`, ignoring failure (cleanup on an error path).
void remove_quietly(const std::string& path);
// Flushes the directory holding `path` so that a rename in it is durable.
Status sync_parent_dir(const std::string& path);

// Paths handed to the OS must not contain NUL (they would name another file).
Status check_path(const std::string& path);

}  // namespace zem::format
