#pragma once
// A crop as the manga recogniser's image encoder takes it: grey (Rec. 709
// luma) repeated in three channels, resized to the square input by nearest
// neighbour, scaled to 0…1 and normalised by the preprocessor's mean and
// deviation.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/manga_ocr/preprocessor_config.h"

namespace velumi::ml::manga_ocr {

// The input row (or column) that output position `i` of `size` takes from
// an axis of `length`: min(length − 1, ⌊i · length / size⌋), the ratio in
// doubles.
std::vector<std::int64_t> nearest_source_indices(std::uint32_t length, std::uint32_t size);

// One crop (any pixel format, at least 1 × 1) → [1, 3, size, size] in `dtype`
// on `device` ([1, 3, h, w] without resizing). A standard deviation of 0
// (or −0) leaves its channel undivided. An empty crop fails.
Result<at::Tensor> preprocess_single_image(const image::DecodedImage& crop, const PreprocessorConfig& config,
                                           c10::Device device, c10::ScalarType dtype);

// Every crop, concatenated along the first axis: [n, 3, size, size].
Result<at::Tensor> preprocess_images(std::span<const image::DecodedImage> crops, const PreprocessorConfig& config,
                                     c10::Device device, c10::ScalarType dtype);

}  // namespace velumi::ml::manga_ocr
