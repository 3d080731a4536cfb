#include "format/corpus_writer.hpp"

#include <algorithm>
#include <cstring>

#include "compute/pool.hpp"
#include "format/container_writer.hpp"
#include "compute/float16.hpp"
#include "search/leaf_decode.hpp"

namespace zem::format {
namespace {

// Leaves encoded side by side before they are written in order: bounds the
// payload bytes held at once.
constexpr size_t kLeavesPerRound = 64;

Status invalid(std::string message) {
  return Status::error(ErrorKind::kInvalidArgument, std::move(message));
}

// The stored values of `rows` of src, converted to `storage`.
void gather(const tree::RowSource& src, const std::vector<uint32_t>& rows, ValueType storage,
            std::vector<uint8_t>& out) {
  const size_t d = src.dim;
  const size_t esize = value_type_size(storage);
  out.resize(rows.size() * d * esize);
  std::vector<float> tmp(src.type == tree::RowType::kFloat16 ? d : 0);
  for (size_t t = 0; t < rows.size(); ++t) {
    uint8_t* dst = out.data() + t * d * esize;
    if (src.type == tree::RowType::kFloat32) {
      const float* row = static_cast<const float*>(src.data) + size_t{rows[t]} * d;
      if (storage == ValueType::kFloat32) {
        std::memcpy(dst, row, d * 4);
      } else {
        compute::floats_to_halves(row, d, dst);
      }
    } else {
      const uint8_t* row = static_cast<const uint8_t*>(src.data) + size_t{rows[t]} * d * 2;
      if (storage == ValueType::kFloat16) {
        std::memcpy(dst, row, d * 2);
      } else {
        compute::halves_to_floats(row, d, reinterpret_cast<float*>(dst));
      }
    }
  }
}

Status check_ids(const uint32_t* ids, size_t n) {
  if (ids == nullptr) return Status::success();
  std::vector<char> seen(n, 0);
  for (size_t r = 0; r < n; ++r) {
    if (ids[r] >= n) {
      return invalid("id " + std::to_string(ids[r]) + " of row " + std::to_string(r) +
                     " is out of range: ids are item indices in [0, " + std::to_string(n) + ")");
    }
    if (seen[ids[r]]) {
      return invalid("duplicate id " + std::to_string(ids[r]) + " at row " + std::to_string(r));
    }
    seen[ids[r]] = 1;
  }
  return Status::success();
}

// Builds the tree over src and writes every leaf as one base batch.
Status write_items(ContainerWriter& w, const tree::RowSource& src, const uint32_t* ids,
                   const CorpusWriteOptions& opt, LshTree& tree_out) {
  Result<tree::BuiltTree> built = tree::build_lsh_tree(src, opt.tree);
  if (!built.ok()) return built.status();
  const auto& leaves = built->leaf_rows;
  for (size_t start = 0; start < leaves.size(); start += kLeavesPerRound) {
    const size_t count = std::min(kLeavesPerRound, leaves.size() - start);
    std::vector<std::vector<uint8_t>> payloads(count);
    std::vector<Status> status(count);
    compute::parallel_for_each(
        count,
        [&](size_t i) {
          const std::vector<uint32_t>& rows = leaves[start + i];
          std::vector<uint32_t> items(rows);
          if (ids != nullptr) {
            for (uint32_t& it : items) it = ids[it];
          }
          std::vector<uint8_t> values;
          gather(src, rows, opt.storage, values);
          Result<std::vector<uint8_t>> p =
              encode_item_batch(items, values.data(), opt.storage, src.dim, opt.codec);
          if (p.ok()) {
            payloads[i] = std::move(p).value();
          } else {
            status[i] = p.status();
          }
        },
        1);
    for (size_t i = 0; i < count; ++i) {
      if (!status[i].ok()) return status[i];
      Status s = w.add_item_batch(payloads[i], static_cast<uint32_t>(leaves[start + i].size()));
      if (!s.ok()) return s;
    }
  }
  tree_out = std::move(built->tree);
  return Status::success();
}

BuildParams params_of(const CorpusWriteOptions& opt) {
  BuildParams p;
  p.quantization = value_type_name(opt.storage);
  p.compression = body_codec_name(opt.codec);
  p.seed = opt.tree.seed;
  p.min_leaf_size = opt.tree.min_leaf_size;
  p.max_depth = opt.tree.max_depth;
  p.num_bits = opt.tree.bits_per_node;
  return p;
}

}  // namespace

Result<ZemFile> write_corpus_file(const std::string& path, const tree::RowSource& src,
                                  const uint32_t* ids, const CorpusWriteOptions& opt) {
  if (src.dim == 0) return invalid("embeddings must have at least one column");
  if (src.dim > 65535) {
    return invalid("embedding dimension " + std::to_string(src.dim) + " exceeds 65535");
  }
  if (opt.storage != ValueType::kFloat16 && opt.storage != ValueType::kFloat32) {
    return invalid("dtype must be float16 or float32");
  }
  const size_t bad = tree::first_non_finite_row(src);
  if (bad < src.rows) {
    return invalid("embeddings row " + std::to_string(bad) + " holds a non-finite value");
  }
  Status s = check_ids(ids, src.rows);
  if (!s.ok()) return s;

  Result<ContainerWriter> w = ContainerWriter::create(path, opt.overwrite);
  if (!w.ok()) return w.status();
  ZemFile image;
  s = write_items(w.value(), src, ids, opt, image.tree);
  if (!s.ok()) return s;
  image.build_params = params_of(opt);
  for (const auto& [k, v] : opt.metadata) image.metadata.insert_or_assign(k, v);
  image.total_items = src.rows;
  image.embedding_dim = static_cast<uint16_t>(src.dim);
  s = w->finish(image);
  if (!s.ok()) return s;
  return image;
}

Status read_all_items(const ZemFile& file, std::vector<uint32_t>& items,
                      std::vector<float>& rows) {
  const size_t d = file.embedding_dim;
  std::vector<const std::vector<BatchDescriptor>*> lists = {&file.batches, &file.overflow_batches};
  Status fits = check_descriptors_fit(file.path, lists);
  if (!fits.ok()) return fits;
  items.clear();
  rows.clear();
  for (const auto* list : lists) {
    for (const BatchDescriptor& desc : *list) {
      Result<std::vector<uint8_t>> bytes = read_batch_data(file.path, desc.offset, desc.length);
      if (!bytes.ok()) return bytes.status();
      std::vector<uint32_t> it;
      std::vector<float> emb;
      Status s = search::decode_contiguous(bytes->data(), bytes->size(), d, it, emb);
      if (!s.ok()) return s;
      for (uint32_t i : it) {
        // The searcher scores only items below total_items; a rebuilt file
        // must not silently hide one.
        if (i >= file.total_items) {
          return Status::error("item index " + std::to_string(i) + " is not below total_items " +
                               std::to_string(file.total_items));
        }
      }
      items.insert(items.end(), it.begin(), it.end());
      rows.insert(rows.end(), emb.begin(), emb.end());
    }
  }
  // Items ascending (so the rebuilt file does not depend on the batch
  // order); of an item stored twice, the copy stored last. Sorting positions
  // keeps memory proportional to the rows, whatever the item indices claim.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return items[a] < items[b]; });
  std::vector<uint32_t> sorted_items;
  std::vector<float> sorted_rows;
  sorted_items.reserve(items.size());
  sorted_rows.reserve(rows.size());
  for (size_t t = 0; t < order.size(); ++t) {
    if (t + 1 < order.size() && items[order[t + 1]] == items[order[t]]) continue;
    sorted_items.push_back(items[order[t]]);
    sorted_rows.insert(sorted_rows.end(), rows.begin() + order[t] * d,
                       rows.begin() + (order[t] + 1) * d);
  }
  items = std::move(sorted_items);
  rows = std::move(sorted_rows);
  return Status::success();
}

Status rebuild_corpus_file(ZemFile& file, size_t memory_limit) {
  std::vector<uint32_t> items;
  std::vector<float> rows;
  Status s = read_all_items(file, items, rows);
  if (!s.ok()) return s;
  std::vector<std::vector<std::vector<uint8_t>>> layer_payloads(file.field_layers.size());
  for (size_t l = 0; l < file.field_layers.size(); ++l) {
    for (const BatchDescriptor& d : file.field_layers[l].batches) {
      Result<std::vector<uint8_t>> bytes = read_batch_data(file.path, d.offset, d.length);
      if (!bytes.ok()) return bytes.status();
      layer_payloads[l].push_back(std::move(bytes).value());
    }
  }
  CorpusWriteOptions opt;
  const BuildParams& bp = file.build_params;
  opt.storage = bp.quantization == "float32" ? ValueType::kFloat32 : ValueType::kFloat16;
  if (!parse_body_codec(bp.compression, opt.codec)) opt.codec = BodyCodec::kNone;
  opt.tree.bits_per_node = static_cast<uint8_t>(std::clamp<int>(bp.num_bits, 1, 64));
  opt.tree.min_leaf_size = std::max<uint32_t>(1, bp.min_leaf_size);
  opt.tree.max_leaf_size = opt.tree.min_leaf_size * 4;
  opt.tree.max_depth = bp.max_depth == 0 ? 32 : bp.max_depth;
  opt.tree.seed = bp.seed;
  opt.tree.memory_limit = memory_limit;
  opt.overwrite = true;

  tree::RowSource src{rows.data(), tree::RowType::kFloat32, items.size(), file.embedding_dim};
  Result<ContainerWriter> w = ContainerWriter::create(file.path, true);
  if (!w.ok()) return w.status();
  ZemFile image = file;
  s = write_items(w.value(), src, items.data(), opt, image.tree);
  if (!s.ok()) return s;
  for (size_t l = 0; l < file.field_layers.size(); ++l) {
    s = w->add_field_layer(file.field_layers[l].name, file.field_layers[l].fields,
                           layer_payloads[l]);
    if (!s.ok()) return s;
  }
  image.total_items = items.size();
  s = w->finish(image);
  if (!s.ok()) return s;
  file = std::move(image);
  return Status::success();
}

}  // namespace zem::format
