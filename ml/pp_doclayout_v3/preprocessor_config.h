#pragma once
// The page-layout model's "preprocessor_config.json": how a page is resized,
// rescaled and normalised before the network sees it. Every member has a
// default (800 × 800, rescale by 1/255, mean 0, standard deviation 1).

#include <array>
#include <cstdint>

#include "base/json/read.h"

namespace velumi::ml::pp_doclayout_v3 {

// Target size of the resizing step; a `size` lacking a member takes that
// member's default.
struct ProcessorSize {
  std::uint64_t height = 800;
  std::uint64_t width = 800;

  bool operator==(const ProcessorSize&) const = default;
};

struct PPDocLayoutV3PreprocessorConfig {
  bool do_resize = true;
  bool do_rescale = true;
  bool do_normalize = true;
  std::array<float, 3> image_mean = {0.0f, 0.0f, 0.0f};
  std::array<float, 3> image_std = {1.0f, 1.0f, 1.0f};
  float rescale_factor = 1.0f / 255.0f;
  ProcessorSize size;

  bool operator==(const PPDocLayoutV3PreprocessorConfig&) const = default;
};

}  // namespace velumi::ml::pp_doclayout_v3

template <>
struct velumi::json::Reader<velumi::ml::pp_doclayout_v3::ProcessorSize> {
  static velumi::ml::pp_doclayout_v3::ProcessorSize read(Source& src);
};
template <>
struct velumi::json::Reader<velumi::ml::pp_doclayout_v3::PPDocLayoutV3PreprocessorConfig> {
  static velumi::ml::pp_doclayout_v3::PPDocLayoutV3PreprocessorConfig read(Source& src);
};
