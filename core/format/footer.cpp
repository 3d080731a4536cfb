#include "format/footer.hpp"

#include <string>
#include <string_view>

#include "format/tree_codec.hpp"

namespace zem::format {

namespace {

Status parse_error(const std::string& what) {
  return Status::error(ErrorKind::kInvalidData, "FlatBuffers parse error: " + what);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool string_ok(const flatbuffers::String* s) {
  return s == nullptr || valid_utf8(s->string_view());
}

std::string str_or(const flatbuffers::String* s, const char* fallback) {
  return s ? s->str() : std::string(fallback);
}

// Every string of the schema, after structural verification.
Status check_strings(const fb::Index& index) {
  if (!string_ok(index.version())) return parse_error("string 'version' is not valid UTF-8");
  if (const auto* bp = index.build_params()) {
    if (!string_ok(bp->quantization()) || !string_ok(bp->compression())) {
      return parse_error("a string of 'build_params' is not valid UTF-8");
    }
  }
  if (const auto* md = index.metadata()) {
    for (const auto* kv : *md) {
      if (!string_ok(kv->key()) || !string_ok(kv->value())) {
        return parse_error("a 'metadata' string is not valid UTF-8");
      }
    }
  }
  if (const auto* layers = index.field_layers()) {
    for (const auto* layer : *layers) {
      if (!string_ok(layer->name())) return parse_error("a field layer name is not valid UTF-8");
      if (const auto* fields = layer->fields()) {
        for (const auto* f : *fields) {
          if (!string_ok(f->name()) || !string_ok(f->arrow_type())) {
            return parse_error("a field descriptor string is not valid UTF-8");
          }
        }
      }
    }
  }
  return Status::success();
}

BuildParams read_build_params(const fb::Index& index) {
  const auto* bp = index.build_params();
  if (bp == nullptr) return BuildParams{};  // the documented defaults
  BuildParams out;
  out.max_depth = bp->max_depth();
  out.num_bits = bp->num_bits();
  out.min_leaf_size = bp->min_leaf_size();
  out.seed = bp->seed();
  out.quantization = str_or(bp->quantization(), "float16");
  out.compression = str_or(bp->compression(), "none");
  return out;
}

}  // namespace

std::vector<BatchDescriptor> parse_batch_descriptors(
    const flatbuffers::Vector<flatbuffers::Offset<fb::BatchDescriptor>>* vec) {
  std::vector<BatchDescriptor> out;
  if (vec == nullptr) return out;
  out.reserve(vec->size());
  for (const auto* d : *vec) out.push_back({d->offset(), d->length(), d->num_rows()});
  return out;
}

std::vector<FieldLayer> parse_field_layers(
    const flatbuffers::Vector<flatbuffers::Offset<fb::FieldLayer>>* vec) {
  std::vector<FieldLayer> out;
  if (vec == nullptr) return out;
  out.reserve(vec->size());
  for (const auto* l : *vec) {
    FieldLayer layer;
    layer.name = str_or(l->name(), "");
    if (const auto* fields = l->fields()) {
      for (const auto* f : *fields) {
        layer.fields.push_back({str_or(f->name(), ""), str_or(f->arrow_type(), "")});
      }
    }
    layer.batches = parse_batch_descriptors(l->batches());
    out.push_back(std::move(layer));
  }
  return out;
}

Status decode_footer(const uint8_t* buf, size_t len, ZemFile& out) {
  if (len > kMaxFooterSize) {
    return parse_error("footer of " + std::to_string(len) + " bytes exceeds the 2 GiB limit");
  }
  // Smallest Index: root offset (4) + vtable (4) + table (4).
  if (len < 12) {
    return parse_error("buffer of " + std::to_string(len) + " bytes is too small for an Index table");
  }
  flatbuffers::Verifier::Options opts;
  opts.max_depth = kMaxFooterDepth;
  opts.max_tables = kMaxFooterTables;
  opts.check_alignment = true;
  flatbuffers::Verifier verifier(buf, len, opts);
  if (!fb::VerifyIndexBuffer(verifier)) {
    return parse_error(
        "the Index table failed verification (an offset, vector or string is out of bounds or "
        "misaligned, a string is not NUL-terminated, or the depth or table limit is exceeded)");
  }
  const fb::Index* index = fb::GetIndex(buf);
  Status s = check_strings(*index);
  if (!s.ok()) return s;

  out.embedding_dim = index->embedding_dim();
  out.total_items = index->total_items();
  out.build_params = read_build_params(*index);
  Result<LshTree> tree =
      parse_tree_from_fb(*index, out.embedding_dim, out.build_params.num_bits,
                         out.build_params.min_leaf_size, out.build_params.seed);
  if (!tree.ok()) return tree.status();
  out.tree = std::move(tree).value();
  out.batches = parse_batch_descriptors(index->batches());
  out.overflow_batches = parse_batch_descriptors(index->overflow_batches());
  out.field_layers = parse_field_layers(index->field_layers());
  out.metadata.clear();
  if (const auto* md = index->metadata()) {
    for (const auto* kv : *md) {
      if (kv->key() == nullptr || kv->value() == nullptr) continue;
      out.metadata.insert_or_assign(kv->key()->str(), kv->value()->str());
    }
  }
  return Status::success();
}

flatbuffers::Offset<fb::FieldLayer> serialize_field_layer(flatbuffers::FlatBufferBuilder& builder,
                                                           const FieldLayer& layer) {
  auto name = builder.CreateString(layer.name);
  std::vector<flatbuffers::Offset<fb::FieldDescriptor>> fields;
  fields.reserve(layer.fields.size());
  for (const FieldDescriptor& f : layer.fields) {
    auto fname = builder.CreateString(f.name);
    auto ftype = builder.CreateString(f.arrow_type);
    fields.push_back(fb::CreateFieldDescriptor(builder, fname, ftype));
  }
  auto fields_vec = builder.CreateVector(fields);
  std::vector<flatbuffers::Offset<fb::BatchDescriptor>> batches;
  batches.reserve(layer.batches.size());
  for (const BatchDescriptor& d : layer.batches) {
    batches.push_back(fb::CreateBatchDescriptor(builder, d.offset, d.length, d.num_rows));
  }
  auto batches_vec = builder.CreateVector(batches);
  return fb::CreateFieldLayer(builder, name, fields_vec, batches_vec);
}

namespace {

// Generous upper bound of the serialised size, so that a footer that cannot
// fit the builder's 2 GiB limit is refused instead of overflowing it.
uint64_t footer_size_bound(const ZemFile& file) {
  constexpr uint64_t kTable = 96;   // vtable, table, alignment padding
  constexpr uint64_t kVector = 16;  // length prefix and padding
  auto str = [](const std::string& s) { return kVector + s.size() + 1; };
  auto desc = [](size_t n) { return kVector + n * (4 + kTable); };
  uint64_t total = 4096;
  for (const TreeNode& n : file.tree.nodes) {
    total += kTable + 5 * kVector + 4 + 4 * n.children.size() + 4 * n.centroid.size() +
             8 * n.bucket_ids_to_children.size();
    if (n.hyperplanes) total += 4 * n.hyperplanes->size();
    if (n.eigenvalues) total += 4 * n.eigenvalues->size();
  }
  total += desc(file.batches.size()) + desc(file.overflow_batches.size());
  for (const FieldLayer& l : file.field_layers) {
    total += 4 + kTable + str(l.name) + desc(l.batches.size()) + kVector;
    for (const FieldDescriptor& f : l.fields) total += 4 + kTable + str(f.name) + str(f.arrow_type);
  }
  total += kTable + str(file.build_params.quantization) + str(file.build_params.compression);
  for (const auto& [k, v] : file.metadata) total += 4 + kTable + str(k) + str(v);
  return total;
}

}  // namespace

Result<std::vector<uint8_t>> build_footer(const ZemFile& file) {
  if (footer_size_bound(file) > kMaxFooterSize) {
    return Status::error(ErrorKind::kIo, "footer would exceed the 2 GiB limit");
  }
  flatbuffers::FlatBufferBuilder builder(4096);
  std::vector<flatbuffers::Offset<fb::Node>> nodes;
  nodes.reserve(file.tree.nodes.size());
  for (const TreeNode& n : file.tree.nodes) nodes.push_back(serialize_node(builder, n));
  auto nodes_vec = builder.CreateVector(nodes);

  auto descriptors = [&](const std::vector<BatchDescriptor>& list) {
    std::vector<flatbuffers::Offset<fb::BatchDescriptor>> offs;
    offs.reserve(list.size());
    for (const BatchDescriptor& d : list) {
      offs.push_back(fb::CreateBatchDescriptor(builder, d.offset, d.length, d.num_rows));
    }
    return builder.CreateVector(offs);
  };
  auto batches_vec = descriptors(file.batches);
  auto overflow_vec = descriptors(file.overflow_batches);

  std::vector<flatbuffers::Offset<fb::FieldLayer>> layers;
  layers.reserve(file.field_layers.size());
  for (const FieldLayer& l : file.field_layers) layers.push_back(serialize_field_layer(builder, l));
  auto layers_vec = builder.CreateVector(layers);

  const BuildParams& bp = file.build_params;
  auto quantization = builder.CreateString(bp.quantization);
  auto compression = builder.CreateString(bp.compression);
  auto params = fb::CreateBuildParams(builder, bp.max_depth, bp.num_bits, bp.min_leaf_size, bp.seed,
                                      quantization, compression);

  std::vector<flatbuffers::Offset<fb::KeyValue>> pairs;
  pairs.reserve(file.metadata.size());
  for (const auto& [k, v] : file.metadata) {
    auto key = builder.CreateString(k);
    auto value = builder.CreateString(v);
    pairs.push_back(fb::CreateKeyValue(builder, key, value));
  }
  auto metadata_vec = builder.CreateVector(pairs);

  auto version = builder.CreateString("2.0");
  auto index = fb::CreateIndex(builder, version, file.embedding_dim, file.total_items,
                               static_cast<uint32_t>(leaf_count(file.tree)),
                               static_cast<uint32_t>(file.tree.root), nodes_vec, batches_vec, params,
                               metadata_vec, overflow_vec, layers_vec);
  builder.Finish(index);
  const uint8_t* p = builder.GetBufferPointer();
  return std::vector<uint8_t>(p, p + builder.GetSize());
}

namespace {

void put_u64_le(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

Status write_footer(const ZemFile& file, FileHandle& handle) {
  Result<std::vector<uint8_t>> footer = build_footer(file);
  if (!footer.ok()) return footer.status();
  Result<uint64_t> start = handle.position();
  if (!start.ok()) return start.status();
  Status s = handle.write_all(footer->data(), footer->size());
  if (!s.ok()) return s;
  uint8_t trailer[kTrailerSize];
  put_u64_le(trailer, start.value());
  put_u64_le(trailer + 8, footer->size());
  s = handle.write_all(trailer, sizeof trailer);
  if (!s.ok()) return s;
  Result<uint64_t> end = handle.position();
  if (!end.ok()) return end.status();
  return handle.set_len(end.value());
}

}  // namespace zem::format
