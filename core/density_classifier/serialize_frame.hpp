// The frame of the byte images (header, length, checksum) and the bounded
// reader and writer of their payloads. Internal to serialize.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "density_classifier/serialize.hpp"

namespace zem::serial_frame {

constexpr char kMagic[4] = {'Z', 'E', 'M', 'S'};

inline const std::array<uint32_t, 256>& crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

inline const char* kind_name(SerialKind kind) {
  switch (kind) {
    case SerialKind::kClassifier: return "PyDensityClassifier";
    case SerialKind::kReport: return "PyDensityReport";
    case SerialKind::kBitDepthStats: return "PyBitDepthStats";
    case SerialKind::kBridgeAnalysis: return "PyBridgeAnalysis";
    case SerialKind::kBridgePersistence: return "PyBridgePersistence";
    case SerialKind::kMultiResolution: return "PyMultiResolutionAnalysis";
  }
  return "unknown record";
}

// ---------------------------------------------------------------------------
// Writing

class Writer {
 public:
  explicit Writer(SerialKind kind) {
    buf_.insert(buf_.end(), kMagic, kMagic + 4);
    put<uint16_t>(kSerialVersion);
    put<uint16_t>(static_cast<uint16_t>(kind));
    put<uint64_t>(0);  // payload length, patched by finish()
  }
  template <class T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    buf_.insert(buf_.end(), p, p + sizeof(T));
  }
  void put_bool(bool v) { put<uint8_t>(v ? 1 : 0); }
  void put_size(size_t v) { put<uint64_t>(static_cast<uint64_t>(v)); }
  template <class T>
  void put_vec(const std::vector<T>& v) {
    put<uint64_t>(v.size());
    if constexpr (std::is_same_v<T, size_t>) {
      for (size_t x : v) put<uint64_t>(x);
    } else {
      const auto* p = reinterpret_cast<const uint8_t*>(v.data());
      buf_.insert(buf_.end(), p, p + v.size() * sizeof(T));
    }
  }
  // One stored field; the Reader has the same overloads, so one field list
  // per record (the *_fields templates below) serves both directions.
  template <class T>
  bool field(const T& v, const char*) {
    if constexpr (std::is_same_v<T, bool>)
      put_bool(v);
    else
      put(v);
    return true;
  }
  template <class T>
  bool field(const std::vector<T>& v, const char*) {
    put_vec(v);
    return true;
  }
  std::vector<uint8_t> finish() {
    const uint64_t len = buf_.size() - kSerialHeaderBytes;
    std::memcpy(buf_.data() + 8, &len, 8);
    put<uint32_t>(crc32(buf_.data(), buf_.size()));
    return std::move(buf_);
  }

 private:
  std::vector<uint8_t> buf_;
};

// ---------------------------------------------------------------------------
// Reading: every read checks the bytes that are left first.

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}

  template <class T>
  bool get(T& v, const char* what) {
    if (left_ < sizeof(T)) return fail(std::string("truncated ") + what);
    std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
    left_ -= sizeof(T);
    return true;
  }
  bool get_bool(bool& v, const char* what) {
    uint8_t b = 0;
    if (!get(b, what)) return false;
    if (b > 1) return fail(std::string(what) + ": expected 0 or 1, found " + std::to_string(b));
    v = b == 1;
    return true;
  }
  bool get_size(size_t& v, const char* what) {
    uint64_t x = 0;
    if (!get(x, what)) return false;
    v = static_cast<size_t>(x);
    return true;
  }
  template <class T>
  bool get_vec(std::vector<T>& v, const char* what) {
    uint64_t count = 0;
    if (!get(count, what)) return false;
    constexpr size_t elem = std::is_same_v<T, size_t> ? 8 : sizeof(T);
    if (count > left_ / elem)
      return fail(std::string(what) + ": " + std::to_string(count) + " values claimed, only " +
                  std::to_string(left_) + " bytes left");
    v.resize(static_cast<size_t>(count));
    if constexpr (std::is_same_v<T, size_t>) {
      for (size_t& x : v) {
        uint64_t y = 0;
        std::memcpy(&y, p_, 8);
        p_ += 8;
        left_ -= 8;
        x = static_cast<size_t>(y);
      }
    } else if (!v.empty()) {  // an empty vector's data() may be null
      std::memcpy(v.data(), p_, v.size() * sizeof(T));
      p_ += v.size() * sizeof(T);
      left_ -= v.size() * sizeof(T);
    }
    return true;
  }
  template <class T>
  bool field(T& v, const char* what) {
    if constexpr (std::is_same_v<T, bool>)
      return get_bool(v, what);
    else
      return get(v, what);
  }
  template <class T>
  bool field(std::vector<T>& v, const char* what) {
    return get_vec(v, what);
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  Status finish() {
    if (!error_.empty()) return Status::error(error_);
    if (left_ != 0)
      return Status::error(std::to_string(left_) + " unread payload bytes after the record");
    return Status::success();
  }
  const std::string& error() const { return error_; }

 private:
  const uint8_t* p_;
  size_t left_;
  std::string error_;
};

// Peek and verify the frame; on success `payload` is the verified payload.
inline Status open_frame(const uint8_t* data, size_t size, SerialKind kind, Reader& payload) {
  const std::string name = kind_name(kind);
  if (size < kSerialHeaderBytes + kSerialTrailerBytes)
    return Status::error(name + " bytes: expected at least " +
                         std::to_string(kSerialHeaderBytes + kSerialTrailerBytes) +
                         " bytes, found " + std::to_string(size));
  if (std::memcmp(data, kMagic, 4) != 0)
    return Status::error(name + " bytes: expected magic ZEMS, found another header");
  uint16_t version = 0, stored_kind = 0;
  uint64_t len = 0;
  std::memcpy(&version, data + 4, 2);
  std::memcpy(&stored_kind, data + 6, 2);
  std::memcpy(&len, data + 8, 8);
  if (version != kSerialVersion)
    return Status::error(name + " bytes: unsupported format version " + std::to_string(version) +
                         " (this build reads version " + std::to_string(kSerialVersion) + ")");
  if (stored_kind != static_cast<uint16_t>(kind))
    return Status::error(name + " bytes: expected a " + name + " record, found " +
                         kind_name(static_cast<SerialKind>(stored_kind)));
  const size_t body = size - kSerialHeaderBytes - kSerialTrailerBytes;
  if (len != body)
    return Status::error(name + " bytes: expected " + std::to_string(len) +
                         " payload bytes, found " + std::to_string(body) +
                         (len > body ? " (truncated)" : ""));
  uint32_t stored_crc = 0;
  std::memcpy(&stored_crc, data + kSerialHeaderBytes + body, 4);
  if (crc32(data, kSerialHeaderBytes + body) != stored_crc)
    return Status::error(name + " bytes: checksum mismatch (corrupted data)");
  payload = Reader(data + kSerialHeaderBytes, body);
  return Status::success();
}

inline Status invalid(SerialKind kind, const std::string& what) {
  return Status::error(std::string(kind_name(kind)) + " bytes: " + what);
}

// Decodes with `read(reader)` (false when a read failed) then checks the
// reader consumed exactly the payload.
template <class Read>
Status decode(const uint8_t* data, size_t size, SerialKind kind, Read read) {
  Reader r(nullptr, 0);
  Status st = open_frame(data, size, kind, r);
  if (!st.ok()) return st;
  Status inner = Status::success();
  if (!read(r, inner)) {
    if (!inner.ok()) return inner;
    return invalid(kind, r.error());
  }
  st = r.finish();
  if (!st.ok()) return invalid(kind, st.message);
  return inner;
}

inline std::string mismatch(const char* what, size_t expected, size_t found) {
  return std::string(what) + ": expected " + std::to_string(expected) + ", found " +
         std::to_string(found);
}


}  // namespace zem::serial_frame
