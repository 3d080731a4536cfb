/* Fault injection for the corpus file tests, loaded with LD_PRELOAD.
 *
 * Wraps write/pwrite, fsync/fdatasync, ftruncate, rename, unlink and
 * opens. Nothing happens until the test arms it through ctypes:
 *
 *   zem_fault_arm(kind, nth, err)  count calls of `kind` from now on; the
 *                                  nth one (1-based) fails with errno `err`,
 *                                  or kills the process with SIGKILL when
 *                                  err is -1; nth 0 only counts
 *   zem_fault_disarm()             stop; returns the number of calls counted
 *
 * kind: "write", "fsync", "ftruncate", "rename", "unlink", "open_write"
 * (opens for writing), "open" (every open).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { K_NONE, K_WRITE, K_FSYNC, K_FTRUNCATE, K_RENAME, K_UNLINK, K_OPEN_WRITE, K_OPEN };

static int armed_kind = K_NONE;
static long fail_at = 0;
static long seen = 0;
static int fail_errno = 0;

static int kind_of(const char* name) {
  if (strcmp(name, "write") == 0) return K_WRITE;
  if (strcmp(name, "fsync") == 0) return K_FSYNC;
  if (strcmp(name, "ftruncate") == 0) return K_FTRUNCATE;
  if (strcmp(name, "rename") == 0) return K_RENAME;
  if (strcmp(name, "unlink") == 0) return K_UNLINK;
  if (strcmp(name, "open_write") == 0) return K_OPEN_WRITE;
  if (strcmp(name, "open") == 0) return K_OPEN;
  return K_NONE;
}

int zem_fault_arm(const char* kind, long nth, int err) {
  armed_kind = kind_of(kind);
  fail_at = nth;
  fail_errno = err;
  seen = 0;
  return armed_kind == K_NONE ? -1 : 0;
}

long zem_fault_disarm(void) {
  armed_kind = K_NONE;
  return seen;
}

/* 1 when this call must fail (errno set); kills the process when asked to. */
static int should_fail(int kind) {
  if (kind != armed_kind) return 0;
  ++seen;
  if (fail_at == 0 || seen != fail_at) return 0;
  if (fail_errno == -1) {
    kill(getpid(), SIGKILL);
    for (;;) pause();
  }
  errno = fail_errno;
  return 1;
}

#define REAL(name) \
  static __typeof__(&name) real_##name = 0; \
  if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  if (should_fail(K_WRITE)) return -1;
  return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite);
  if (should_fail(K_WRITE)) return -1;
  return real_pwrite(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite64);
  if (should_fail(K_WRITE)) return -1;
  return real_pwrite64(fd, buf, n, off);
}

int fsync(int fd) {
  REAL(fsync);
  if (should_fail(K_FSYNC)) return -1;
  return real_fsync(fd);
}

int fdatasync(int fd) {
  REAL(fdatasync);
  if (should_fail(K_FSYNC)) return -1;
  return real_fdatasync(fd);
}

int ftruncate(int fd, off_t len) {
  REAL(ftruncate);
  if (should_fail(K_FTRUNCATE)) return -1;
  return real_ftruncate(fd, len);
}

int ftruncate64(int fd, off_t len) {
  REAL(ftruncate64);
  if (should_fail(K_FTRUNCATE)) return -1;
  return real_ftruncate64(fd, len);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if (should_fail(K_RENAME)) return -1;
  return real_rename(from, to);
}

int unlink(const char* path) {
  REAL(unlink);
  if (should_fail(K_UNLINK)) return -1;
  return real_unlink(path);
}

static int opens_for_writing(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

/* The mode argument exists only when the flags create a file. */
#define OPEN_WRAPPER(name)                                                  \
  int name(const char* path, int flags, ...) {                              \
    REAL(name);                                                             \
    mode_t mode = 0;                                                        \
    if (flags & (O_CREAT | O_TMPFILE)) {                                    \
      va_list ap;                                                           \
      va_start(ap, flags);                                                  \
      mode = (mode_t)va_arg(ap, int);                                       \
      va_end(ap);                                                           \
    }                                                                       \
    if (should_fail(K_OPEN) || (opens_for_writing(flags) && should_fail(K_OPEN_WRITE))) \
      return -1;                                                            \
    return real_##name(path, flags, mode);                                  \
  }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
