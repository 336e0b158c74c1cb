#pragma once
// The comic text detector's input: the page scaled into the top-left corner
// of an S × S square (S = 640 on the CPU, 1024 on a CUDA device), zero
// padded, values in 0 … 1.

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/image/image.h"

namespace velumi::ml::comic_text_detector {

struct PreprocessedInput {
  at::Tensor tensor;  // [1, 3, S, S], channels R, G, B, in the asked element type
  std::uint32_t resized_width = 0;
  std::uint32_t resized_height = 0;
};

struct ResizedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ResizedSize&) const = default;
};

std::uint32_t input_side(const ComputeDevice& device);

// The longer side becomes `side`, the other S × short / long, truncated, but
// at least 1 so that a very long strip still has a row to scale into.
ResizedSize resized_size(std::uint32_t width, std::uint32_t height, std::uint32_t side);

// Source index of each of `out` nearest-neighbour samples from `in`:
// min(in − 1, ⌊i × (in / out)⌋), the ratio in double precision.
std::vector<std::int64_t> nearest_source_index_table(std::int64_t out, std::int64_t in);
// The same table as a tensor of 64-bit indices on the device of `options`.
at::Tensor nearest_source_indices(std::int64_t out, std::int64_t in, const at::TensorOptions& options);

// A page without pixels fails with "cannot preprocess an empty page ({w} × {h})".
Result<PreprocessedInput> preprocess(const Image& page, const ComputeDevice& device, DType dtype);
// The same into a square of `side`.
Result<PreprocessedInput> preprocess(const Image& page, std::uint32_t side, const ComputeDevice& device, DType dtype);

}  // namespace velumi::ml::comic_text_detector
