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
  Status set_mode(uint32_t mode);  // permission bits, exactly (no umask)
  Status close();  // reports a failing close; the destructor ignores it

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Operating-system error for the current errno.
Status os_error();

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
