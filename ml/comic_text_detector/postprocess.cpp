#include "ml/comic_text_detector/postprocess.h"

#include <ATen/ATen.h>
#include <opencv2/imgproc.hpp>

#include <cstring>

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

// The page-size 0/255 image of a 0/1 map [rows, cols] sampled by nearest
// neighbour (the index rule of the input scaling). Rows that sample the same
// source row are copies of the one before.
Image scale_binary_map(const std::uint8_t* map, std::int64_t rows, std::int64_t cols, std::uint32_t width,
                       std::uint32_t height) {
  Image image{width, height, PixelFormat::gray8, std::vector<std::uint8_t>(std::size_t{width} * height)};
  const auto source_rows = nearest_source_index_table(height, rows);
  const auto source_cols = nearest_source_index_table(width, cols);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* out = image.pixels.data() + std::size_t{y} * width;
    if (y > 0 && source_rows[y] == source_rows[y - 1]) {
      std::memcpy(out, out - width, width);
      continue;
    }
    const std::uint8_t* in = map + source_rows[y] * cols;
    for (std::uint32_t x = 0; x < width; ++x) out[x] = in[source_cols[x]] ? 255 : 0;
  }
  return image;
}

cv::Mat square_element(std::int64_t radius) {
  const int side = static_cast<int>(2 * radius + 1);
  return cv::getStructuringElement(cv::MORPH_RECT, {side, side});
}

// The byte forms of `dilate_mask_tensor` and `close_mask_tensor`, in place.
// OpenCV's default border leaves pixels outside the image out of both the
// maximum and the minimum: outside counts as background when dilating and
// as text when eroding, as in the tensor forms.
void dilate_binary_mask(cv::Mat& mask, std::int64_t radius) { cv::dilate(mask, mask, square_element(radius)); }

void close_binary_mask(cv::Mat& mask, std::int64_t radius) {
  cv::dilate(mask, mask, square_element(radius));
  cv::erode(mask, mask, square_element(radius));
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
               {{"original_dimensions", Dimensions{geometry.page_width, geometry.page_height}},
                {"resized_dimensions", Dimensions{geometry.resized_width, geometry.resized_height}}});
  // The combined map is thresholded where it was computed; only the scaled
  // page's 0/1 bytes come back to the CPU.
  auto text = VELUMI_TRY_VALUE(tensor_call("failed to build the text mask", [&] {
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
    return combined.ge(kMaskThreshold).to(at::kByte).cpu().contiguous();
  }));
  if (text.numel() == 0) return fail("failed to build mask image");
  // Thresholding commutes with nearest sampling, which only selects values:
  // the small binary map is scaled to the page, then closed and dilated.
  Image mask = scale_binary_map(text.data_ptr<std::uint8_t>(), text.size(0), text.size(1), geometry.page_width,
                                geometry.page_height);
  if (mask.empty()) return mask;
  VELUMI_TRY(tensor_call("failed to build mask image", [&] {
    cv::Mat bytes(static_cast<int>(mask.height), static_cast<int>(mask.width), CV_8UC1, mask.pixels.data());
    close_binary_mask(bytes, kClosingRadius);
    dilate_binary_mask(bytes, kDilationRadius);
  }));
  return mask;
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
