#pragma once
// Our own decoding of the ggml block-quantised encodings that a "Q4_K_M"
// GGUF file and its fallbacks hold: Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K,
// Q5_K and Q6_K. The tensor engine has no GGUF types, so quantised weights
// are expanded here, a panel of rows at a time, into F32 scratch.
//
// Each decoder follows the reference arithmetic of the format in 32-bit
// floats (scale × quant, then the minimum), so its output is bit for bit the
// format's own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velumi::ml {

// Decodes `blocks` whole blocks starting at `src` into blocks × block
// elements floats at `dst`.
using BlockDecoder = void (*)(const std::uint8_t* src, float* dst, std::size_t blocks);

struct BlockFormat {
  std::uint32_t ggml_type;
  std::string_view name;
  std::size_t block_elements;
  std::size_t block_bytes;
  BlockDecoder decode;
};

// The format of a ggml type id, or nothing for types we cannot decode.
std::optional<BlockFormat> block_format(std::uint32_t ggml_type);

// IEEE half to float, exactly.
float half_to_float(std::uint16_t bits);

}  // namespace velumi::ml
