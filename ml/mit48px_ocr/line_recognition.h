#pragma once
// One line as the beam search decoded it: the tokens after the start token
// (ending with the end token when the line finished) and, per token, the raw
// outputs of the four colour heads.

#include <array>
#include <cstdint>
#include <vector>

namespace velumi::ml::mit48px_ocr {

struct LineRecognition {
  std::vector<std::uint32_t> token_ids;
  std::vector<std::array<float, 3>> fg_colors;
  std::vector<std::array<float, 3>> bg_colors;
  std::vector<std::array<float, 2>> fg_indicators;
  std::vector<std::array<float, 2>> bg_indicators;
  float probability = 0;  // e^(normalised score)

  bool operator==(const LineRecognition&) const = default;
};

}  // namespace velumi::ml::mit48px_ocr
