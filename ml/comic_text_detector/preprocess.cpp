/*
 * Scales a page into a square float tensor for the detector. The overload without a side picks one
 * from the device and calls the other, which computes the scaled size, builds one index table per
 * axis, gathers rows and then columns on the device, and pads what is left with zeros. The scaled
 * width and height are returned with the tensor, so a caller can tell the page area from the
 * padding.
 */
#include "ml/comic_text_detector/preprocess.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>

#include "ml/comic_text_detector/comic_text_detector.h"
#include "ml/common/device/torch_device.h"
#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::comic_text_detector {

std::uint32_t input_side(const ComputeDevice& device) { return device.is_cpu() ? 640 : 1024; }

ResizedSize resized_size(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  // 64-bit products: a page side above four million pixels would wrap in 32 bits.
  const std::uint64_t s = side, w = width, h = height;
  // An 800 × 1200 page at side 1024 gives 1024 × 800 / 1200 = 682, so 682 × 1024. Equal sides take
  // the second branch and fill the square. That branch divides by the width, so a 0 × 0 size must
  // not get here.
  ResizedSize size = width < height ? ResizedSize{static_cast<std::uint32_t>(s * w / h), side}
                                    : ResizedSize{side, static_cast<std::uint32_t>(s * h / w)};
  // A 10 × 20000 strip at side 640 gives 6400 / 20000 = 0, raised to 1 here.
  size.width = std::max<std::uint32_t>(size.width, 1);
  size.height = std::max<std::uint32_t>(size.height, 1);
  return size;
}

std::vector<std::int64_t> nearest_source_index_table(std::int64_t out, std::int64_t in) {
  const double ratio = static_cast<double>(in) / static_cast<double>(out);
  // With `out` of zero or less the table is empty and the ratio goes unused.
  std::vector<std::int64_t> table(static_cast<std::size_t>(std::max<std::int64_t>(out, 0)));
  // Three samples from five pixels have a ratio of 1.667 and pick 0, 1 and 3; five samples from
  // two pixels pick 0, 0, 0, 1, 1.
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = std::min(in - 1, static_cast<std::int64_t>(std::floor(static_cast<double>(i) * ratio)));
  return table;
}

at::Tensor nearest_source_indices(std::int64_t out, std::int64_t in, const at::TensorOptions& options) {
  std::vector<std::int64_t> table = nearest_source_index_table(out, in);
  // `index_select` needs its indices on the same device as the tensor it reads.
  return at::tensor(table, at::TensorOptions().dtype(at::kLong)).to(options.device());
}

Result<PreprocessedInput> preprocess(const Image& page, const ComputeDevice& device, DType dtype) {
  return preprocess(page, input_side(device), device, dtype);
}

Result<PreprocessedInput> preprocess(const Image& page, std::uint32_t side, const ComputeDevice& device,
                                     DType dtype) {
  LogSpan span(kLogTarget, "preprocess");
  if (page.empty()) return fail("cannot preprocess an empty page ({} × {})", page.width, page.height);
  auto scalar = to_scalar_type(dtype);
  if (!scalar) return fail("cannot run the comic text detector in {}", dtype_name(dtype));
  const ResizedSize size = resized_size(page.width, page.height, side);

  return tensor_call("failed to preprocess the page", [&] {
    at::NoGradGuard no_grad;
    // `from_blob` borrows the bytes, and `.to` copies nothing when the target is the CPU, so this
    // image has to live until the sampling is done.
    Image converted;
    const Image& rgb = as_rgb8(page, converted);
    const auto on_device = at::TensorOptions().device(torch_device(device));
    // The page's bytes go to the device once, at full size; the rest runs
    // there. Only read: the sampling below makes new tensors.
    at::Tensor pixels =
        at::from_blob(const_cast<std::uint8_t*>(rgb.pixels.data()), {1, page.height, page.width, 3}, at::kByte)
            .to(torch_device(device));
    // Nearest-neighbour sampling only selects pixels, so it is done on the
    // bytes, before the conversion to floats, with the same result.
    at::Tensor x = pixels.index_select(1, nearest_source_indices(size.height, page.height, on_device))
                       .index_select(2, nearest_source_indices(size.width, page.width, on_device))
                       .permute({0, 3, 1, 2})
                       .to(at::kFloat);
    // Pads are listed from the last dimension: left, right, top, bottom. A 682 × 1024 result in a
    // 1024 square gets 342 columns on the right and no rows below, which keeps the page in the
    // top-left corner.
    x = at::constant_pad_nd(x, {0, side - size.width, 0, side - size.height}, 0.0);
    // The factor is 1 / 255, so byte 255 becomes 1. The product is formed in 32-bit floats before
    // the cast to the asked type.
    x = x.mul(0.00392156862745098).to(*scalar).contiguous();
    return PreprocessedInput{std::move(x), size.width, size.height};
  });
}

}  // namespace velumi::ml::comic_text_detector
