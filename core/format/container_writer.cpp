#include "format/container_writer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "format/file_io.hpp"
#include "format/footer.hpp"

namespace zem::format {
namespace {

std::atomic<uint64_t> g_temp_counter{0};

std::string temp_name_for(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "." + base + "." + std::to_string(::getpid()) + "." +
         std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
}

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status exists_error(const std::string& path) {
  return Status::error(ErrorKind::kIo, std::string(kTargetExists) + "'" + path + "'");
}

// Renames without replacing an existing target: renameat2(RENAME_NOREPLACE)
// where the file system has it, else a hard link (which fails on an existing
// name) followed by removing the temporary name.
Status rename_no_replace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Status::success();
  }
  if (errno == EEXIST) return exists_error(to);
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_error();
#endif
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return exists_error(to);
    return os_error();
  }
  remove_quietly(from);
  return Status::success();
}

}  // namespace

Result<ContainerWriter> ContainerWriter::create(const std::string& path, bool overwrite) {
  Status s = check_path(path);
  if (!s.ok()) return s;
  if (path.empty() || path.back() == '/') {
    return Status::error(ErrorKind::kInvalidArgument, "a corpus path must name a file");
  }
  if (!overwrite && exists_no_follow(path)) return exists_error(path);
  mode_t mode = 0666;
  struct stat st;
  if (overwrite && ::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return os_error();
    }
    mode = st.st_mode & 07777;  // a private corpus stays private
  }
  ContainerWriter w;
  w.path_ = path;
  w.overwrite_ = overwrite;
  const std::string tmp = temp_name_for(path);
  Result<FileHandle> file = FileHandle::create_exclusive(tmp);
  if (!file.ok()) return file.status();  // never remove a name we did not create
  w.file_ = std::move(file).value();
  w.tmp_ = tmp;
  if (overwrite && mode != 0666) {
    s = w.file_.set_mode(mode);
    if (!s.ok()) return s;
  }
  const uint8_t header[kHeaderSize] = {'Z', 'E', 'M', '2', 0, 0, 0, 0};
  s = w.write(header, sizeof header);
  if (!s.ok()) return s;
  return Result<ContainerWriter>(std::move(w));
}

ContainerWriter::ContainerWriter(ContainerWriter&& o) noexcept
    : file_(std::move(o.file_)),
      path_(std::move(o.path_)),
      tmp_(std::move(o.tmp_)),
      overwrite_(o.overwrite_),
      done_(o.done_),
      pos_(o.pos_),
      batches_(std::move(o.batches_)),
      layers_(std::move(o.layers_)) {
  o.done_ = true;
}

ContainerWriter::~ContainerWriter() {
  // The handle closes itself; an unfinished temporary file goes.
  if (!done_ && !tmp_.empty()) remove_quietly(tmp_);
}

Status ContainerWriter::write(const void* data, size_t len) {
  Status s = file_.write_all(data, len);
  if (s.ok()) pos_ += len;
  return s;
}

Status ContainerWriter::add_item_batch(std::span<const uint8_t> payload, uint32_t num_rows) {
  const uint64_t offset = pos_ - kHeaderSize;
  Status s = write(payload.data(), payload.size());
  if (!s.ok()) return s;
  batches_.push_back({offset, payload.size(), num_rows});
  return Status::success();
}

Status ContainerWriter::add_field_layer(const std::string& name,
                                        std::vector<FieldDescriptor> fields,
                                        const std::vector<std::vector<uint8_t>>& payloads) {
  FieldLayer layer{name, std::move(fields), {}};
  for (const std::vector<uint8_t>& p : payloads) {
    const uint64_t offset = pos_ - kHeaderSize;
    Status s = write(p.data(), p.size());
    if (!s.ok()) return s;
    layer.batches.push_back({offset, p.size(), 0});
  }
  layers_.push_back(std::move(layer));
  return Status::success();
}

Status ContainerWriter::finish(ZemFile& image) {
  if (done_ || !file_.is_open()) return Status::error(ErrorKind::kInvalidArgument, "writer already finished");
  ZemFile next = image;
  next.path = path_;
  next.batches = batches_;
  next.overflow_batches.clear();
  next.field_layers = layers_;
  next.footer_offset = pos_;
  Result<std::vector<uint8_t>> footer = build_footer(next);
  if (!footer.ok()) return footer.status();
  const uint64_t f = pos_, l = footer->size();
  Status s = write(footer->data(), footer->size());
  if (s.ok()) s = write(&f, 8);
  if (s.ok()) s = write(&l, 8);
  // Without the flush a power loss after the rename could leave an empty or
  // partial file under the target path.
  if (s.ok()) s = file_.sync();
  if (s.ok()) s = file_.close();
  if (!s.ok()) return s;
  s = overwrite_ ? rename_path(tmp_, path_) : rename_no_replace(tmp_, path_);
  if (!s.ok()) return s;
  done_ = true;
  image = std::move(next);
  return sync_parent_dir(path_);
}

}  // namespace zem::format
