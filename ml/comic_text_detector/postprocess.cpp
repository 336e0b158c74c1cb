#include "ml/comic_text_detector/postprocess.h"

#include <ATen/ATen.h>

#include "ml/comic_text_detector/comic_text_detector.h"
#include "ml/comic_text_detector/preprocess.h"
#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::comic_text_detector {
namespace {

constexpr std::int64_t kClosingRadius = 10;
constexpr std::int64_t kDilationRadius = 3;
constexpr double kBinarizationGain = 50.0;

Result<Image> gray_image_from_bytes(const at::Tensor& bytes, std::uint32_t width, std::uint32_t height,
                                    std::string_view message) {
  const auto count = static_cast<std::size_t>(width) * height;
  if (static_cast<std::size_t>(bytes.numel()) < count) return fail("{}", message);
  Image image{width, height, PixelFormat::gray8, {}};
  const auto* data = bytes.data_ptr<std::uint8_t>();
  image.pixels.assign(data, data + count);
  return image;
}

}  // namespace

at::Tensor dilate_mask_tensor(const at::Tensor& x, std::int64_t radius) {
  const std::int64_t k = 2 * radius + 1;
  // A square window's maximum is the maximum of row maxima: two passes of k
  // instead of one of k², with the same result.
  at::Tensor padded = at::constant_pad_nd(x, {radius, radius, radius, radius}, 0.0);
  return at::max_pool2d(at::max_pool2d(padded, {1, k}, {1, 1}), {k, 1}, {1, 1});
}

at::Tensor close_mask_tensor(const at::Tensor& x, std::int64_t radius) {
  at::Tensor grown = dilate_mask_tensor(x, radius);
  return 1 - dilate_mask_tensor(1 - grown, radius);
}

Result<Image> mask_tensor_to_gray_image(const at::Tensor& mask, std::uint32_t width, std::uint32_t height) {
  if (mask.dim() != 2) return fail("a mask tensor has 2 dimensions, got {}", mask.dim());
  auto bytes = VELUMI_TRY_VALUE(tensor_call("failed to read the mask tensor", [&] {
    at::NoGradGuard no_grad;
    at::Tensor v = at::nan_to_num(mask.to(at::kFloat), 0.0).clamp(0.0, 1.0).mul(255.0);
    // Half away from zero (the values are not negative); in double so that
    // adding the half cannot round up a value just below it.
    return v.to(at::kDouble).add(0.5).floor().clamp(0.0, 255.0).to(at::kByte).cpu().contiguous();
  }));
  const auto rows = static_cast<std::uint32_t>(mask.size(0)), cols = static_cast<std::uint32_t>(mask.size(1));
  auto image = VELUMI_TRY_VALUE(gray_image_from_bytes(bytes, cols, rows, "failed to create gray image from tensor"));
  if (cols == width && rows == height) return image;
  return resize_nearest(image, width, height);
}

Result<Image> postprocess_mask(const at::Tensor& unet_mask, const at::Tensor& dbnet_map,
                               const PageGeometry& geometry) {
  LogSpan span(kLogTarget, "postprocess_mask",
               {{"original_dimensions", dimensions_text(geometry.page_width, geometry.page_height)},
                {"resized_dimensions", dimensions_text(geometry.resized_width, geometry.resized_height)}});
  const std::uint32_t page_w = geometry.page_width, page_h = geometry.page_height;
  auto bytes = VELUMI_TRY_VALUE(tensor_call("failed to build the text mask", [&] {
    at::NoGradGuard no_grad;
    at::Tensor d = dbnet_map.select(0, 0);
    at::Tensor p = d.select(0, 0).to(at::kFloat);
    at::Tensor t = d.select(0, 1).to(at::kFloat);
    at::Tensor m = unet_mask.select(0, 0).to(at::kFloat);  // [1, h, w]
    const std::int64_t rows = std::min(p.size(0), m.size(1)), cols = std::min(p.size(1), m.size(2));
    p = p.narrow(0, 0, rows).narrow(1, 0, cols);
    t = t.narrow(0, 0, rows).narrow(1, 0, cols);
    m = m.select(0, 0).narrow(0, 0, rows).narrow(1, 0, cols);

    at::Tensor combined = at::maximum(at::sigmoid((p - t).mul(kBinarizationGain)), m);
    combined = combined.narrow(0, 0, std::min<std::int64_t>(geometry.resized_height, rows))
                   .narrow(1, 0, std::min<std::int64_t>(geometry.resized_width, cols));
    // Thresholding commutes with nearest sampling, which only selects
    // values: threshold the small map, then scale it to the page.
    at::Tensor text = combined.ge(kMaskThreshold).to(at::kFloat);
    const auto options = at::TensorOptions().device(text.device());
    text = text.index_select(0, nearest_source_indices(page_h, text.size(0), options))
               .index_select(1, nearest_source_indices(page_w, text.size(1), options))
               .unsqueeze(0)
               .unsqueeze(0);
    text = dilate_mask_tensor(close_mask_tensor(text, kClosingRadius), kDilationRadius);
    return text.select(0, 0).select(0, 0).mul(255).to(at::kByte).cpu().contiguous();
  }));
  return gray_image_from_bytes(bytes, page_w, page_h, "failed to build mask image");
}

Result<std::vector<std::vector<CandidateBox>>> decode_predictions(const at::Tensor& predictions,
                                                                  const PageGeometry& geometry) {
  auto rows = VELUMI_TRY_VALUE(tensor_call("failed to read the box predictions", [&] {
    return predictions.select(0, 0).to(at::kFloat).cpu().contiguous();
  }));
  if (rows.dim() != 2) return fail("invalid prediction shape: expected [1, N, K], got {} dimensions", rows.dim() + 1);
  const auto columns = static_cast<std::size_t>(rows.size(1));
  return decode_boxes({rows.data_ptr<float>(), static_cast<std::size_t>(rows.numel())}, columns, geometry);
}

}  // namespace velumi::ml::comic_text_detector
