// Whole-buffer decompression of Arrow IPC body buffers (LZ4 frame, zstd).
//
// Input is untrusted: the declared output length comes from the payload, so
// callers bound it before calling (see kMaxExpansion in arrow_ipc.cpp), and
// these functions fail unless the compressed bytes expand to exactly `out_len`
// bytes and are consumed completely.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.hpp"

namespace zem::format {

enum class Codec { kLz4Frame, kZstd };

// Decompresses src[0, src_len) into out[0, out_len). `out` holds out_len bytes.
Status decompress_exact(Codec codec, const uint8_t* src, size_t src_len, uint8_t* out,
                        size_t out_len);

}  // namespace zem::format
