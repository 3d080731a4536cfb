#include "format/decompress.hpp"

#include <lz4frame.h>
#include <zstd.h>

#include <memory>
#include <string>

namespace zem::format {
namespace {

struct ZstdDctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
struct Lz4DctxFree {
  void operator()(LZ4F_dctx* c) const { LZ4F_freeDecompressionContext(c); }
};

Status decompress_zstd(const uint8_t* src, size_t src_len, uint8_t* out, size_t out_len) {
  std::unique_ptr<ZSTD_DCtx, ZstdDctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return Status::error("zstd: cannot create a decompression context");
  // A frame that expands beyond out_len fails with "destination too small";
  // one that ends early returns the shorter size.
  size_t got = ZSTD_decompressDCtx(ctx.get(), out, out_len, src, src_len);
  if (ZSTD_isError(got)) return Status::error(std::string("zstd: ") + ZSTD_getErrorName(got));
  if (got != out_len) {
    return Status::error("zstd: decompressed " + std::to_string(got) + " bytes, expected " +
                         std::to_string(out_len));
  }
  return Status::success();
}

Status decompress_lz4(const uint8_t* src, size_t src_len, uint8_t* out, size_t out_len) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return Status::error("lz4: cannot create a decompression context");
  }
  std::unique_ptr<LZ4F_dctx, Lz4DctxFree> ctx(raw);
  size_t in_pos = 0, out_pos = 0;
  while (true) {
    size_t dst_size = out_len - out_pos;
    size_t src_size = src_len - in_pos;
    size_t hint = LZ4F_decompress(ctx.get(), out + out_pos, &dst_size, src + in_pos, &src_size,
                                  nullptr);
    if (LZ4F_isError(hint)) return Status::error(std::string("lz4: ") + LZ4F_getErrorName(hint));
    in_pos += src_size;
    out_pos += dst_size;
    if (hint == 0) break;  // frame complete
    if (src_size == 0 && dst_size == 0) {
      // No progress: either the input ended inside the frame or the frame
      // holds more than out_len bytes.
      if (out_pos == out_len) {
        return Status::error("lz4: frame expands beyond the declared " + std::to_string(out_len) +
                             " bytes");
      }
      return Status::error("lz4: compressed buffer ends inside its frame");
    }
  }
  if (out_pos != out_len) {
    return Status::error("lz4: decompressed " + std::to_string(out_pos) + " bytes, expected " +
                         std::to_string(out_len));
  }
  if (in_pos != src_len) return Status::error("lz4: trailing bytes after the frame");
  return Status::success();
}

}  // namespace

Status decompress_exact(Codec codec, const uint8_t* src, size_t src_len, uint8_t* out,
                        size_t out_len) {
  return codec == Codec::kZstd ? decompress_zstd(src, src_len, out, out_len)
                               : decompress_lz4(src, src_len, out, out_len);
}

}  // namespace zem::format
