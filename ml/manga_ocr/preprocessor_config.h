#pragma once
// The recogniser's "preprocessor_config.json". All five members are required.
// There is no rescaling member: the recogniser always scales pixel values by
// 1/255, so `do_rescale` and `rescale_factor` in a file are skipped.

#include <array>
#include <cstdint>

#include "base/json/read.h"

namespace velumi::ml::manga_ocr {

struct PreprocessorConfig {
  std::uint32_t size = 0;  // side of the square model input
  std::array<float, 3> image_mean{};
  std::array<float, 3> image_std{};  // an entry of 0 counts as 1
  bool do_resize = false;
  bool do_normalize = false;

  bool operator==(const PreprocessorConfig&) const = default;
};

}  // namespace velumi::ml::manga_ocr

template <>
struct velumi::json::Reader<velumi::ml::manga_ocr::PreprocessorConfig> {
  static velumi::ml::manga_ocr::PreprocessorConfig read(Source& src);
};
