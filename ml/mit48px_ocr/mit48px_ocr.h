#pragma once
// The 48-pixel line recogniser: reads the text of every text block of a page
// line by line, and estimates the text's fill and background colours.
//
//   auto ocr = Mit48pxOcr::load({config_path, dictionary_path, weights_path}, /*cpu=*/false);
//   auto blocks = mit48px_ocr::inference_text_blocks(*ocr, page, text_blocks);
//
// The lines of all blocks are cut out, scaled to strips `text_height` pixels
// high and recognised 16 at a time. This header is free of the tensor
// engine; the network lives behind `Mit48pxOcr::model()` (network.h). A
// loaded recogniser is immutable and may be shared by threads. Spans
// "inference_text_blocks", "inference_regions" and, per batch of strips,
// "recognize_batch" log under `kLogTarget`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/image/image.h"
#include "ml/mit48px_ocr/config.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml {

namespace mit48px_ocr {
struct Mit48pxModel;
}

// The three local files of the recogniser.
struct Mit48pxModelFiles {
  std::filesystem::path config;
  std::filesystem::path dictionary;
  std::filesystem::path weights;
};

// One line image's result; colours are red, green, blue.
struct Mit48pxRegionResult {
  std::string text;
  float confidence = 0;
  std::array<std::uint8_t, 3> fg_color{};
  std::array<std::uint8_t, 3> bg_color{};

  bool operator==(const Mit48pxRegionResult&) const = default;
};

// One text block's result: its lines joined without separator.
struct Mit48pxBlockResult {
  std::string text;
  std::size_t block_index = 0;
  float confidence = 0;
  std::array<std::uint8_t, 3> fg_color{};
  std::array<std::uint8_t, 3> bg_color{};

  bool operator==(const Mit48pxBlockResult&) const = default;
};

class Mit48pxOcr {
 public:
  // Chooses the device with `ml::device(cpu)`, then reads the configuration
  // ("failed to parse mit48px config" over its error), the dictionary and
  // the weights (each "failed to read {path}" over its error) and builds the
  // network in the device's weight type. A `max_width` of 0 is refused.
  static Result<Mit48pxOcr> load(Mit48pxModelFiles files, bool cpu);
  // The same on a given device (tests use a simulated CUDA device).
  static Result<Mit48pxOcr> load_on(Mit48pxModelFiles files, const ComputeDevice& device);

  const ComputeDevice& device() const { return device_; }
  DType dtype() const { return dtype_; }
  const Mit48pxConfig& config() const { return config_; }
  const std::vector<std::string>& dictionary() const { return dictionary_; }
  const mit48px_ocr::Mit48pxModel& model() const { return *model_; }

 private:
  Mit48pxOcr(ComputeDevice device, DType dtype, Mit48pxConfig config, std::vector<std::string> dictionary,
             std::shared_ptr<const mit48px_ocr::Mit48pxModel> model);

  ComputeDevice device_;
  DType dtype_;
  Mit48pxConfig config_;
  std::vector<std::string> dictionary_;
  std::shared_ptr<const mit48px_ocr::Mit48pxModel> model_;
};

namespace mit48px_ocr {

// One result per block, in input order; a block's lines come from
// `extract_text_line_images` and are recognised together with every other
// block's. Errors of the recognition are returned unchanged.
Result<std::vector<Mit48pxBlockResult>> inference_text_blocks(const Mit48pxOcr& ocr, const Image& page,
                                                              const std::vector<TextBlock>& blocks);

// One result per line image, in input order.
Result<std::vector<Mit48pxRegionResult>> inference_regions(const Mit48pxOcr& ocr, const std::vector<Image>& lines);

}  // namespace mit48px_ocr

}  // namespace velumi::ml
