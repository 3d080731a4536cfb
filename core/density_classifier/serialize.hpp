// Versioned byte images of the classifier and of its result records, the one
// format behind pickling and to_bytes()/from_bytes().
//
// Layout (all integers little-endian):
//   offset 0       4 bytes  magic "ZEMS"
//   offset 4       2 bytes  format version (kSerialVersion)
//   offset 6       2 bytes  record kind (SerialKind)
//   offset 8       8 bytes  payload length L
//   offset 16      L bytes  payload: the record's fields in declaration order;
//                           a sequence is a u64 count followed by its values
//   offset 16 + L  4 bytes  CRC-32 (IEEE polynomial, as zlib.crc32) of bytes 0 .. 16 + L
// Nothing follows the checksum. The bytes are plain data: loading never
// calls out to anything the bytes name.
//
// Loading treats its input as untrusted and goes peek -> verify -> decode:
// the header and total length first ("need more bytes" and "unsupported"
// are told apart from "malformed"), then the checksum, then every count is
// checked against the bytes that are left before anything is allocated, and
// finally the cross-field invariants that the record's operations rely on
// (equal per-item lengths, indices inside their tables, counts matching the
// ids) are verified, so a loaded record never reads out of range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "density_classifier/analysis/bridges.hpp"
#include "density_classifier/analysis/multi_resolution.hpp"
#include "density_classifier/analysis/persistence.hpp"
#include "density_classifier/bit_depth.hpp"
#include "density_classifier/classifier.hpp"
#include "density_classifier/report.hpp"
#include "status.hpp"

namespace zem {

enum class SerialKind : uint16_t {
  kClassifier = 1,
  kReport = 2,
  kBitDepthStats = 3,
  kBridgeAnalysis = 4,
  kBridgePersistence = 5,
  kMultiResolution = 6,
};

inline constexpr uint16_t kSerialVersion = 1;
inline constexpr size_t kSerialHeaderBytes = 16;
inline constexpr size_t kSerialTrailerBytes = 4;

// CRC-32 of `size` bytes (IEEE 802.3 polynomial, reflected; equals zlib.crc32).
uint32_t crc32(const uint8_t* data, size_t size);

std::vector<uint8_t> to_bytes(const DensityClassifier& record);
std::vector<uint8_t> to_bytes(const DensityReport& record);
std::vector<uint8_t> to_bytes(const BitDepthStats& record);
std::vector<uint8_t> to_bytes(const BridgeAnalysis& record);
std::vector<uint8_t> to_bytes(const BridgePersistence& record);
std::vector<uint8_t> to_bytes(const MultiResolutionAnalysis& record);

// `data`: `size` untrusted bytes. On success `out` holds the record; on
// failure it is unspecified and the Status (kInvalidData) says what was
// wrong, in the form "expected X, found Y" where that applies.
Status from_bytes(const uint8_t* data, size_t size, DensityClassifier& out);
Status from_bytes(const uint8_t* data, size_t size, DensityReport& out);
Status from_bytes(const uint8_t* data, size_t size, BitDepthStats& out);
Status from_bytes(const uint8_t* data, size_t size, BridgeAnalysis& out);
Status from_bytes(const uint8_t* data, size_t size, BridgePersistence& out);
Status from_bytes(const uint8_t* data, size_t size, MultiResolutionAnalysis& out);

}  // namespace zem
