// New corpus files from rows: tree built by tree_builder, one base batch per
// leaf encoded by ipc_writer, the container written by ContainerWriter
// (temporary name + rename). Also the rebuild of an existing file, which
// routes overflow batches (and base batches no leaf names) into a new tree.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/ipc_writer.hpp"
#include "format/zem_file.hpp"
#include "status.hpp"
#include "tree/tree_builder.hpp"

namespace zem::format {

struct CorpusWriteOptions {
  tree::TreeBuildOptions tree;
  ValueType storage = ValueType::kFloat16;  // kFloat16 or kFloat32
  BodyCodec codec = BodyCodec::kZstd;
  std::vector<std::pair<std::string, std::string>> metadata;
  bool overwrite = false;
};

// Checks the rows (kInvalidArgument, the message names the first non-finite
// row) and ids (nullptr: row r is item r; otherwise src.rows distinct values
// below src.rows), builds the tree and writes the file. Returns its image.
Result<ZemFile> write_corpus_file(const std::string& path, const tree::RowSource& src,
                                  const uint32_t* ids, const CorpusWriteOptions& opt);

// Every item stored in `file` (base and overflow batches; for an item stored
// twice, the later copy), decoded to float32: items ascending, rows alike.
Status read_all_items(const ZemFile& file, std::vector<uint32_t>& items,
                      std::vector<float>& rows);

// Rewrites `file` with a tree over all its items, keeping its build
// parameters (bits per node, leaf sizes, seed, storage type, compression),
// metadata and field layers; temporary file + rename over the same path.
// On success `file` describes the new file; on failure both are unchanged.
Status rebuild_corpus_file(ZemFile& file, size_t memory_limit);

}  // namespace zem::format
