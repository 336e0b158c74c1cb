#pragma once
// Quantised matrices of random blocks for tests and benchmarks: every byte
// random except each block's scales (and minima), which are set to small
// finite halves so that the decoded values stay in a sane range.

#include <cstdint>

#include "ml/common/quant/quant_tensor.h"

namespace velumi::ml::testing {

// A [rows, in] matrix of ggml type `ggml_type` (one that block_format knows).
SharedQuantTensor random_quant_matrix(std::uint32_t ggml_type, std::int64_t rows, std::int64_t in, std::uint32_t seed);

}  // namespace velumi::ml::testing
