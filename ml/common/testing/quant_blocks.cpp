/*
 * Fills a matrix of quantised blocks with random bytes, then overwrites the half-precision fields
 * of each block so that decoding gives small finite values. The generator is seeded by the caller,
 * so equal arguments give the same matrix.
 */
#include "ml/common/testing/quant_blocks.h"

#include <cstring>
#include <random>

#include <ATen/ATen.h>

#include "ml/common/quant/block_dequantize.h"

namespace velumi::ml::testing {

SharedQuantTensor random_quant_matrix(std::uint32_t ggml_type, std::int64_t rows, std::int64_t in, std::uint32_t seed) {
  // value() throws for a type that block_format does not know.
  const BlockFormat format = block_format(ggml_type).value();
  const auto block_bytes = static_cast<std::int64_t>(format.block_bytes);
  const std::int64_t blocks = rows * in / static_cast<std::int64_t>(format.block_elements);
  at::Tensor data = at::empty({blocks, block_bytes}, at::kByte);
  std::mt19937 random(seed);
  std::uint8_t* p = data.data_ptr<std::uint8_t>();
  for (std::int64_t i = 0; i < data.numel(); ++i) p[i] = static_cast<std::uint8_t>(random());
  // Where each format keeps its scale half, and its minimum half if any.
  const std::size_t scale_at = ggml_type == 14 ? 208 : 0;
  const bool has_min = ggml_type == 3 || ggml_type == 7 || ggml_type == 12 || ggml_type == 13;
  for (std::int64_t b = 0; b < blocks; ++b) {
    std::uint8_t* block = p + b * block_bytes;
    // The fixed bits give an exponent of 2^-8 and the mask randomises only the mantissa, so the
    // half can never be an infinity or a NaN, as random bytes could.
    const auto small = static_cast<std::uint16_t>(0x1C00 + (random() & 0x3FF));  // ≈ 0.004 … 0.008
    std::memcpy(block + scale_at, &small, 2);
    if (has_min) std::memcpy(block + 2, &small, 2);
  }
  return std::make_shared<const QuantTensor>(QuantTensor{ggml_type_info(ggml_type).value(), {rows, in}, data});
}

}  // namespace velumi::ml::testing
