// Conversion between a footer buffer (FlatBuffers, root zem.schema.v_2.Index)
// and the in-memory records. Internal to the format area: the searcher uses
// open_zem_file in zem_file.hpp instead.
#pragma once

#include <cstdint>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "format/file_io.hpp"
#include "format/records.hpp"
#include "status.hpp"
#include "format/zem_file.hpp"
#include "format/zem_schema_generated.h"

namespace zem::format {

namespace fb = zem::schema::v_2;

// Verifier limits for untrusted footers.
inline constexpr uint32_t kMaxFooterDepth = 64;
inline constexpr uint32_t kMaxFooterTables = 1000000;
// Largest footer the builder can produce and the verifier accepts.
inline constexpr uint64_t kMaxFooterSize = FLATBUFFERS_MAX_BUFFER_SIZE - 1;

// Verifies `len` bytes at `buf` as an Index buffer (limits above, alignment,
// every string valid UTF-8) and decodes it into `out` (everything except
// path and footer_offset). Errors carry the complete user-facing message.
Status decode_footer(const uint8_t* buf, size_t len, ZemFile& out);

// Absent vectors read as empty; absent scalars as 0.
std::vector<BatchDescriptor> parse_batch_descriptors(
    const flatbuffers::Vector<flatbuffers::Offset<fb::BatchDescriptor>>* vec);
std::vector<FieldLayer> parse_field_layers(
    const flatbuffers::Vector<flatbuffers::Offset<fb::FieldLayer>>* vec);

flatbuffers::Offset<fb::FieldLayer> serialize_field_layer(flatbuffers::FlatBufferBuilder& builder,
                                                           const FieldLayer& layer);

// Serialises `file` into a footer and writes footer, F, L at the handle's
// current position, then cuts the file right after the trailer.
Status write_footer(const ZemFile& file, FileHandle& handle);

// Builds the footer bytes alone (what write_footer writes before the trailer).
// Fails when the footer would exceed kMaxFooterSize.
Result<std::vector<uint8_t>> build_footer(const ZemFile& file);

}  // namespace zem::format
