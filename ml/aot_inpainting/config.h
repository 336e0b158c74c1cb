#pragma once
// The AOT inpainting model's "config.json": the generator's family, channels,
// blocks and dilation rates, and the inference's padding multiple and default
// largest side. Every member is required; the values are checked by the model
// after reading.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/read.h"

namespace velumi::ml::aot_inpainting {

struct AotInpaintingConfig {
  std::string model_type;  // "manga-image-translator-aot"
  std::uint64_t input_channels = 0;
  std::uint64_t output_channels = 0;
  std::uint64_t base_channels = 0;
  std::uint64_t num_blocks = 0;
  std::vector<std::uint64_t> dilation_rates;
  std::uint64_t pad_multiple = 0;
  std::uint32_t default_max_side = 0;

  // The checks a config must pass before a model is built from it, in this
  // order: the family "manga-image-translator-aot", 4 input and 3 output
  // channels, and no zero among the widths, blocks, rates list, padding
  // multiple and largest side. The first failure is the error.
  Result<void> validate() const;

  bool operator==(const AotInpaintingConfig&) const = default;
};

}  // namespace velumi::ml::aot_inpainting

template <>
struct velumi::json::Reader<velumi::ml::aot_inpainting::AotInpaintingConfig> {
  static velumi::ml::aot_inpainting::AotInpaintingConfig read(Source& src);
};
