#include "ml/common/letterbox.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu/vector_isa.h"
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

namespace {

// Rows of the scaled page per band: a few microseconds of filter taps worked
// out again per band against tens of them filtered.
constexpr std::uint32_t kBandRows = 64;

// The page's layout as the image library names it; every layout has 8-bit
// channels.
image::PixelFormat library_format(PixelFormat format) {
  switch (format) {
    case PixelFormat::gray8: return {image::ColorLayout::grey, image::ChannelType::u8};
    case PixelFormat::gray_alpha8: return {image::ColorLayout::grey_alpha, image::ChannelType::u8};
    case PixelFormat::rgb8: return image::kRgb8;
    case PixelFormat::rgba8: return image::kRgba8;
  }
  return image::kRgba8;
}

// `n` copies of `v`, sixteen at a time in a loop of fixed count that the
// compiler turns into vector stores (std::fill of a float stays scalar).
void fill_floats(float* p, std::size_t n, float v) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (std::size_t j = 0; j < 16; ++j) p[i + j] = v;
  for (; i < n; ++i) p[i] = v;
}

// What each byte value becomes in the input, and whether that is the
// value times the value of 1 in single precision, which vector code can
// work out instead of looking it up.
struct ByteValues {
  std::array<float, 256> of{};
  bool linear = false;
};

// One row of RGBA pixels into three planes through `values`.
void rgba_row_to_planes(const std::uint8_t* in, std::size_t n, const ByteValues& values, float* r, float* g,
                        float* b) {
  for (std::size_t x = 0; x < n; ++x, in += 4) {
    r[x] = values.of[in[0]];
    g[x] = values.of[in[1]];
    b[x] = values.of[in[2]];
  }
}

#if defined(__x86_64__)
// Eight pixels at a time: each channel's bytes shifted out of the pixels'
// 32-bit words and multiplied, as `values.linear` allows (AVX2 without FMA:
// the same product as the table's).
__attribute__((target("avx2"))) void rgba_row_to_planes_avx2(const std::uint8_t* in, std::size_t n,
                                                             const ByteValues& values, float* r, float* g,
                                                             float* b) {
  const __m256 step = _mm256_set1_ps(values.of[1]);
  const __m256i low_byte = _mm256_set1_epi32(0xFF);
  std::size_t x = 0;
  for (; x + 8 <= n; x += 8, in += 32) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i reds = _mm256_and_si256(pixels, low_byte);
    const __m256i greens = _mm256_and_si256(_mm256_srli_epi32(pixels, 8), low_byte);
    const __m256i blues = _mm256_and_si256(_mm256_srli_epi32(pixels, 16), low_byte);
    _mm256_storeu_ps(r + x, _mm256_mul_ps(_mm256_cvtepi32_ps(reds), step));
    _mm256_storeu_ps(g + x, _mm256_mul_ps(_mm256_cvtepi32_ps(greens), step));
    _mm256_storeu_ps(b + x, _mm256_mul_ps(_mm256_cvtepi32_ps(blues), step));
  }
  rgba_row_to_planes(in, n - x, values, r + x, g + x, b + x);
}
#endif

using RgbaRowToPlanes = void (*)(const std::uint8_t*, std::size_t, const ByteValues&, float*, float*, float*);

RgbaRowToPlanes rgba_row_converter(const ByteValues& values) {
#if defined(__x86_64__)
  if (values.linear && cpu::vector_isa() != cpu::VectorIsa::baseline) return rgba_row_to_planes_avx2;
#endif
  return rgba_row_to_planes;
}

// Rows [y0, y1) of the scaled page into the S × S planes, with the grey
// left and right of them: the values through `values`. The page is read in its
// own layout: a grey channel stands for all three colours and alpha is
// skipped, which is what the conversion to RGB before the resize gives, as
// the resize filters each channel on its own.
void write_scaled_rows(const Image& page, const LetterboxGeometry& g, float grey, const ByteValues& values,
                       std::uint32_t y0, std::uint32_t y1, float* out) {
  // The band's rows resized alone (the same bytes as in the whole resize)
  // unless the page keeps its size.
  image::DecodedImage resized;
  const std::uint8_t* first = page.pixels.data() + std::size_t{y0} * page.row_bytes();
  std::size_t row_bytes = page.row_bytes();
  if (g.resized_width != page.width || g.resized_height != page.height) {
    const image::ImageView view{page.width, page.height, library_format(page.format), page.pixels};
    resized = image::resize_image_window(view, g.resized_width, g.resized_height, image::ResizeFilter::triangle, 0,
                                         y0, g.resized_width, y1 - y0);
    first = resized.pixels.data();
    row_bytes = resized.row_bytes();
  }
  const std::size_t side = g.side, plane = side * side, step = page.channels();
  const std::size_t green = step >= 3 ? 1 : 0, blue = step >= 3 ? 2 : 0;
  const RgbaRowToPlanes to_planes = rgba_row_converter(values);
  for (std::uint32_t y = y0; y < y1; ++y) {
    const std::uint8_t* in = first + std::size_t{y - y0} * row_bytes;
    float* row = out + (std::size_t{g.pad_y} + y) * side;
    for (std::size_t c = 0; c < 3; ++c) {
      fill_floats(row + c * plane, g.pad_x, grey);
      fill_floats(row + c * plane + g.pad_x + g.resized_width, side - g.pad_x - g.resized_width, grey);
    }
    float* r = row + g.pad_x;
    float* gr = r + plane;
    float* b = gr + plane;
    if (step == 4) {
      to_planes(in, g.resized_width, values, r, gr, b);
      continue;
    }
    for (std::uint32_t x = 0; x < g.resized_width; ++x, in += step) {
      r[x] = values.of[in[0]];
      gr[x] = values.of[in[green]];
      b[x] = values.of[in[blue]];
    }
  }
}

}  // namespace

Result<at::Tensor> letterbox(const Image& page, const LetterboxGeometry& g, std::uint8_t pad_grey,
                             const ComputeDevice& device, DType dtype) {
  if (page.empty() || page.width != g.page_width || page.height != g.page_height)
    return fail("cannot letterbox a {} × {} page into a square made for {} × {}", page.width, page.height,
                g.page_width, g.page_height);
  if (page.pixels.size() < page.row_bytes() * page.height)
    return fail("cannot letterbox a {} × {} page of {} bytes", page.width, page.height, page.pixels.size());
  auto scalar = to_scalar_type(dtype);
  if (!scalar) return fail("cannot build a network input in {}", dtype_name(dtype));

  return tensor_call("failed to letterbox the page", [&] {
    // The planes are written straight from the page's bytes in one pass: a
    // byte canvas permuted, converted and scaled costs three strided passes
    // over the square. The value of each byte is the engine's own product in
    // the network's type (exact in 32-bit floats), so the input is the same.
    const at::Tensor products =
        at::arange(256, at::kByte).to(*scalar).mul(0.00392156862745098).to(at::kFloat).contiguous();
    ByteValues values;
    std::copy_n(products.data_ptr<float>(), values.of.size(), values.of.data());
    values.linear = true;
    for (std::size_t v = 0; v < values.of.size(); ++v)
      values.linear = values.linear && values.of[v] == static_cast<float>(v) * values.of[1];
    at::Tensor planes = at::empty({1, 3, g.side, g.side}, at::kFloat);
    float* out = planes.data_ptr<float>();
    const std::size_t side = g.side, plane = side * side;
    const float grey = values.of[pad_grey];
    for (std::size_t c = 0; c < 3; ++c) {
      float* first = out + c * plane;
      fill_floats(first, g.pad_y * side, grey);
      fill_floats(first + (std::size_t{g.pad_y} + g.resized_height) * side,
                  (side - g.pad_y - g.resized_height) * side, grey);
    }
    // Bands of the scaled rows side by side on the engine's threads: the
    // resize is most of the work besides the network, and a band reads only
    // the page rows under it. The bands do not depend on the thread count.
    const std::uint32_t bands = (g.resized_height + kBandRows - 1) / kBandRows;
    at::parallel_for(0, bands, 1, [&](std::int64_t begin, std::int64_t end) {
      for (auto band = static_cast<std::uint32_t>(begin); band < end; ++band)
        write_scaled_rows(page, g, grey, values, band * kBandRows,
                          std::min(g.resized_height, (band + 1) * kBandRows), out);
    });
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
