// Decoding of stored item batches (Arrow IPC streams with the columns
// `item_index` uint32 and `embedding` fixed_size_list<float16|float32>) and
// the row normalisation the searcher applies to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "status.hpp"

namespace zem::search {

// Decodes every record batch of payload[0, size) in stream order, appending
// item_index[j] to `items` and the dim values of row j (float16 converted
// exactly) to `embeddings` (so embeddings holds items.size() * dim values,
// row-major). Fails with the messages
//   "ipc StreamReader: <why>"   the stream or its schema cannot be read
//   "ipc batch: <why>"          a record batch cannot be read
//   "item_index column missing/not u32"
//   "embedding column missing/not fixed_size_list"
//   "embedding values neither f16 nor f32"
//   "embedding list size <s> does not match embedding_dim <dim>"
// On failure the outputs hold an unspecified prefix.
Status decode_contiguous(const uint8_t* payload, size_t size, size_t dim,
                         std::vector<uint32_t>& items, std::vector<float>& embeddings);

// matrix: rows * dim floats, row-major, scaled in place. Each row's sum of
// squares is accumulated in float32 in column order; rows whose length r is
// above 1e-12 are multiplied by the float32 reciprocal 1/r, others (zero,
// tiny or NaN) are left as they are. Rows are split over the worker pool.
void normalize_rows(float* matrix, size_t rows, size_t dim);

}  // namespace zem::search
