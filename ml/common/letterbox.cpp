#include "ml/common/letterbox.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <ATen/ATen.h>

#include "base/image/resize.h"
#include "ml/common/device/torch_device.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml {
namespace {

// round(v) half away from zero as an unsigned 32-bit value: negative (and
// NaN) to 0, too large to the maximum.
std::uint32_t saturating_round(float v) {
  const double r = std::round(static_cast<double>(v));
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

LetterboxGeometry letterbox_geometry(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  const float s = static_cast<float>(side);
  const float scale = std::min(s / static_cast<float>(std::max<std::uint32_t>(width, 1)),
                               s / static_cast<float>(std::max<std::uint32_t>(height, 1)));
  LetterboxGeometry g;
  g.side = side;
  g.page_width = width;
  g.page_height = height;
  g.scale = scale;
  g.resized_width = std::clamp<std::uint32_t>(saturating_round(static_cast<float>(width) * scale), 1, side);
  g.resized_height = std::clamp<std::uint32_t>(saturating_round(static_cast<float>(height) * scale), 1, side);
  g.pad_x = (side - g.resized_width) / 2;
  g.pad_y = (side - g.resized_height) / 2;
  return g;
}

Result<at::Tensor> letterbox(const Image& page, const LetterboxGeometry& g, std::uint8_t pad_grey,
                             const ComputeDevice& device, DType dtype) {
  if (page.empty() || page.width != g.page_width || page.height != g.page_height)
    return fail("cannot letterbox a {} × {} page into a square made for {} × {}", page.width, page.height,
                g.page_width, g.page_height);
  auto scalar = to_scalar_type(dtype);
  if (!scalar) return fail("cannot build a network input in {}", dtype_name(dtype));

  Image rgb = to_rgb8(page);
  if (g.resized_width != page.width || g.resized_height != page.height) {
    image::DecodedImage decoded{rgb.width, rgb.height, image::kRgb8, std::move(rgb.pixels)};
    image::DecodedImage resized =
        image::resize_image(decoded, g.resized_width, g.resized_height, image::ResizeFilter::triangle);
    rgb = Image{resized.width, resized.height, PixelFormat::rgb8, std::move(resized.pixels)};
  }
  return tensor_call("failed to letterbox the page", [&] {
    // The planes are written straight from the bytes in one pass: a byte
    // canvas permuted, converted and scaled costs three strided passes over
    // the square. The value of each byte is the engine's own product in the
    // network's type (exact in 32-bit floats), so the input is the same.
    const at::Tensor products =
        at::arange(256, at::kByte).to(*scalar).mul(0.00392156862745098).to(at::kFloat).contiguous();
    std::array<float, 256> unit{};
    std::copy_n(products.data_ptr<float>(), unit.size(), unit.data());
    const std::size_t side = g.side, plane = side * side;
    at::Tensor planes = at::empty({1, 3, g.side, g.side}, at::kFloat);
    float* out = planes.data_ptr<float>();
    std::fill(out, out + 3 * plane, unit[pad_grey]);
    const std::size_t row = rgb.row_bytes();
    for (std::uint32_t y = 0; y < rgb.height; ++y) {
      const std::uint8_t* in = rgb.pixels.data() + y * row;
      float* r = out + (std::size_t(g.pad_y) + y) * side + g.pad_x;
      float* gr = r + plane;
      float* b = gr + plane;
      for (std::uint32_t x = 0; x < rgb.width; ++x, in += 3) {
        r[x] = unit[in[0]];
        gr[x] = unit[in[1]];
        b[x] = unit[in[2]];
      }
    }
    return planes.to(torch_device(device), *scalar);
  });
}

PageBox page_box(float cx, float cy, float w, float h, const LetterboxGeometry& g) {
  const float pad_x = static_cast<float>(g.pad_x), pad_y = static_cast<float>(g.pad_y);
  const float page_w = static_cast<float>(g.page_width), page_h = static_cast<float>(g.page_height);
  auto x = [&](float v) { return std::clamp((v - pad_x) / g.scale, 0.0f, page_w); };
  auto y = [&](float v) { return std::clamp((v - pad_y) / g.scale, 0.0f, page_h); };
  return PageBox{x(cx - 0.5f * w), y(cy - 0.5f * h), x(cx + 0.5f * w), y(cy + 0.5f * h)};
}

}  // namespace velumi::ml
