#include "format/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zem::format {

Status os_error() {
  const int err = errno;
  return {ErrorKind::kIo, std::strerror(err), err};
}

bool syncs_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("ZEM_BENCH_NO_SYNC");
    return !(v != nullptr && std::strcmp(v, "1") == 0);
  }();
  return enabled;
}

int lock_timeout_ms() {
  const char* v = std::getenv("ZEM_LOCK_TIMEOUT_MS");
  if (v == nullptr || *v == '\0') return 5000;
  char* end = nullptr;
  const long ms = std::strtol(v, &end, 10);
  if (*end != '\0' || ms < 0) return 5000;
  return ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

Status check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Status::error(ErrorKind::kInvalidArgument, "embedded null byte in path");
  }
  return Status::success();
}

namespace {

// Opens without blocking (a FIFO would otherwise wait for a writer forever)
// and accepts only regular files: a directory reports EISDIR, anything else
// (FIFO, socket, device) is refused by name.
Result<FileHandle> open_with(const std::string& path, int flags, mode_t mode,
                             FileHandle (*wrap)(int)) {
  Status s = check_path(path);
  if (!s.ok()) return s;
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error();
  FileHandle handle = wrap(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error();
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return os_error();
  }
  if (!S_ISREG(st.st_mode)) return Status::error(ErrorKind::kIo, "not a regular file: " + path);
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return os_error();
  return handle;
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<FileHandle> FileHandle::open_read(const std::string& path) {
  return open_with(path, O_RDONLY, 0, [](int fd) { return FileHandle(fd); });
}

Result<FileHandle> FileHandle::open_read_write(const std::string& path) {
  return open_with(path, O_RDWR, 0, [](int fd) { return FileHandle(fd); });
}

Result<FileHandle> FileHandle::create_truncate(const std::string& path) {
  // A symbolic link planted at the path would make us truncate and overwrite
  // whatever it points to: refuse it (ELOOP) instead of following it.
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666,
                   [](int fd) { return FileHandle(fd); });
}

Result<FileHandle> FileHandle::create_exclusive(const std::string& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666,
                   [](int fd) { return FileHandle(fd); });
}

Result<uint64_t> FileHandle::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error();
  return static_cast<uint64_t>(st.st_size);
}

Status FileHandle::read_exact_at(uint64_t offset, void* out, size_t len) const {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      return Status::error(ErrorKind::kIo, "failed to fill whole buffer");
    }
    ssize_t got = ::pread(fd_, p, len, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (got == 0) return Status::error(ErrorKind::kIo, "failed to fill whole buffer");
    p += got;
    len -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return Status::success();
}

Status FileHandle::seek(uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return os_error();
  }
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return os_error();
  return Status::success();
}

Result<uint64_t> FileHandle::position() const {
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return os_error();
  return static_cast<uint64_t>(pos);
}

namespace {

// Writes all `len` bytes through `put(p, n, done)` (one write or pwrite of
// at most n bytes, `done` bytes already written), retrying on EINTR and
// short writes.
template <class Put>
Status write_loop(const void* data, size_t len, Put put) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t done = 0;
  while (len > 0) {
    ssize_t n = put(p, len, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return Status::error(ErrorKind::kIo, "failed to write whole buffer");
    p += n;
    len -= static_cast<size_t>(n);
    done += static_cast<uint64_t>(n);
  }
  return Status::success();
}

}  // namespace

Status FileHandle::write_all(const void* data, size_t len) {
  return write_loop(data, len, [&](const unsigned char* p, size_t n, uint64_t) {
    return ::write(fd_, p, n);
  });
}

Status FileHandle::set_len(uint64_t len) {
  if (len > static_cast<uint64_t>(INT64_MAX)) {
    errno = EINVAL;
    return os_error();
  }
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(len));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error();
  return Status::success();
}

Status FileHandle::sync() {
  if (!syncs_enabled()) return Status::success();
  if (::fsync(fd_) != 0) return os_error();
  return Status::success();
}

Status FileHandle::sync_data() {
  if (!syncs_enabled()) return Status::success();
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return os_error();
  return Status::success();
}

Status FileHandle::write_all_at(uint64_t offset, const void* data, size_t len) {
  if (offset > static_cast<uint64_t>(INT64_MAX) - len) {
    errno = EINVAL;
    return os_error();
  }
  return write_loop(data, len, [&](const unsigned char* p, size_t n, uint64_t done) {
    return ::pwrite(fd_, p, n, static_cast<off_t>(offset + done));
  });
}

namespace {

// Polls a non-blocking lock: a blocking one could not be bounded in time
// without signals, which an embedding interpreter owns.
Status lock_with(int fd, short type, LockByte byte, const std::string& busy_message) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(byte);
  range.l_len = 1;
  const int timeout_ms = lock_timeout_ms();
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_us = 200;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return Status::success();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return os_error();
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited_ms =
        (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (waited_ms >= timeout_ms) return Status::error(ErrorKind::kIo, busy_message);
    ::usleep(static_cast<useconds_t>(pause_us));
    if (pause_us < 2000) pause_us *= 2;
  }
}

}  // namespace

Status FileHandle::lock(LockByte byte, bool exclusive, const std::string& busy_message) {
  return lock_with(fd_, exclusive ? F_WRLCK : F_RDLCK, byte, busy_message);
}

void FileHandle::unlock(LockByte byte) {
  if (fd_ < 0) return;
  struct flock range {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(byte);
  range.l_len = 1;
  ::fcntl(fd_, F_OFD_SETLK, &range);
}

Result<FileIdentity> FileHandle::identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error();
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

Status FileHandle::set_mode(uint32_t mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return os_error();
  return Status::success();
}

Status FileHandle::close() {
  if (fd_ < 0) return Status::success();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return os_error();
  return Status::success();
}

Result<uint32_t> file_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error();
  return static_cast<uint32_t>(st.st_mode & 07777);
}

Status rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error();
  return Status::success();
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

Status remove_path(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return os_error();
  return Status::success();
}

Result<FileIdentity> path_identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error();
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status sync_parent_dir(const std::string& path) {
  if (!syncs_enabled()) return Status::success();
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error();
  int rc = ::fsync(fd);
  Status s = rc != 0 ? os_error() : Status::success();
  ::close(fd);
  return s;
}

}  // namespace zem::format
