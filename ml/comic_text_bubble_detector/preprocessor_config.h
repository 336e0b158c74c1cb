#pragma once
// The comic text and bubble detector's "preprocessor_config.json". Every
// member has a default (640 × 640, rescale by 1/255, no normalisation; the
// mean and standard deviation defaults apply only when a file switches
// normalisation on).

#include <array>
#include <cstdint>

#include "base/json/read.h"

namespace velumi::ml::comic_text_bubble_detector {

// Target size of the resizing step; a `size` lacking a member takes that
// member's default.
struct ProcessorSize {
  std::uint64_t height = 640;
  std::uint64_t width = 640;

  bool operator==(const ProcessorSize&) const = default;
};

struct RTDetrImageProcessorConfig {
  bool do_resize = true;
  bool do_rescale = true;
  bool do_normalize = false;
  std::array<float, 3> image_mean = {0.485f, 0.456f, 0.406f};
  std::array<float, 3> image_std = {0.229f, 0.224f, 0.225f};
  float rescale_factor = 1.0f / 255.0f;
  ProcessorSize size;

  bool operator==(const RTDetrImageProcessorConfig&) const = default;
};

}  // namespace velumi::ml::comic_text_bubble_detector

template <>
struct velumi::json::Reader<velumi::ml::comic_text_bubble_detector::ProcessorSize> {
  static velumi::ml::comic_text_bubble_detector::ProcessorSize read(Source& src);
};
template <>
struct velumi::json::Reader<velumi::ml::comic_text_bubble_detector::RTDetrImageProcessorConfig> {
  static velumi::ml::comic_text_bubble_detector::RTDetrImageProcessorConfig read(Source& src);
};
