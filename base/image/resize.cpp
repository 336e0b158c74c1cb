#include "base/image/resize.h"

#include "base/image/crop.h"
#include "base/image/weighted_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velumi::image {
namespace {

struct Filter {
  float (*kernel)(float);
  float support;
};

float box_kernel(float) { return 1.0f; }
float triangle_kernel(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}
// Mitchell–Netravali cubic with B = 0 and C = 0.5 (Catmull–Rom).
float catmull_rom_kernel(float x) {
  const float a = std::fabs(x);
  constexpr float b = 0.0f, c = 0.5f;
  float k = 0.0f;
  if (a < 1.0f)
    k = (12.0f - 9.0f * b - 6.0f * c) * a * a * a + (-18.0f + 12.0f * b + 6.0f * c) * a * a + (6.0f - 2.0f * b);
  else if (a < 2.0f)
    k = (-b - 6.0f * c) * a * a * a + (6.0f * b + 30.0f * c) * a * a + (-12.0f * b - 48.0f * c) * a + (8.0f * b + 24.0f * c);
  return k / 6.0f;
}
float gaussian_kernel(float x) {
  constexpr float r = 0.5f;
  return 1.0f / (std::sqrt(2.0f * std::numbers::pi_v<float>) * r) * std::exp(-x * x / (2.0f * r * r));
}
float sinc(float t) {
  if (t == 0.0f) return 1.0f;
  const float a = t * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}
float lanczos3_kernel(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

Filter filter_of(ResizeFilter filter) {
  switch (filter) {
    case ResizeFilter::nearest: return {box_kernel, 0.0f};
    case ResizeFilter::triangle: return {triangle_kernel, 1.0f};
    case ResizeFilter::catmull_rom: return {catmull_rom_kernel, 2.0f};
    case ResizeFilter::gaussian: return {gaussian_kernel, 3.0f};
    case ResizeFilter::lanczos3: return {lanczos3_kernel, 3.0f};
  }
  return {triangle_kernel, 1.0f};
}

// For the output samples [base, end) along one axis: the first input sample
// each reads and the normalised weights of the inputs from there on.
struct Taps {
  std::uint32_t base = 0;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> offset;  // into weights; offset[i + 1] − offset[i] taps
  std::vector<float> weights;

  std::uint32_t first_input(std::uint32_t out) const { return first[out - base]; }
  std::uint32_t count(std::uint32_t out) const { return offset[out - base + 1] - offset[out - base]; }
  const float* weights_of(std::uint32_t out) const { return weights.data() + offset[out - base]; }
};

// Each output's taps depend on its own index alone, so those of a window
// are the same as in the whole output.
Taps compute_taps(std::uint32_t in_size, std::uint32_t out_size, const Filter& filter, std::uint32_t base,
                  std::uint32_t end) {
  Taps taps;
  taps.base = base;
  taps.first.reserve(end - base);
  taps.offset.reserve(end - base + 1);
  taps.offset.push_back(0);
  const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
  // When shrinking, the kernel is stretched so every input contributes.
  const float scale = std::max(ratio, 1.0f);
  const float support = filter.support * scale;
  for (std::uint32_t out = base; out < end; ++out) {
    // The output sample's centre in input coordinates.
    const float centre = (static_cast<float>(out) + 0.5f) * ratio;
    const auto left = static_cast<std::int64_t>(
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - support)), 0, std::int64_t{in_size} - 1));
    const auto right = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + support)), left + 1,
                                                std::int64_t{in_size});
    // Kernels treat a pixel's centre as 0: measure from the left edge.
    const float origin = centre - 0.5f;
    const std::size_t start = taps.weights.size();
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = filter.kernel((static_cast<float>(i) - origin) / scale);
      taps.weights.push_back(w);
      sum += w;
    }
    // A window whose weights cancel out (possible only far outside the
    // kernels used here) falls back to its first input.
    if (sum == 0.0f) {
      std::fill(taps.weights.begin() + static_cast<std::ptrdiff_t>(start), taps.weights.end(), 0.0f);
      taps.weights[start] = 1.0f;
      sum = 1.0f;
    }
    for (std::size_t k = start; k < taps.weights.size(); ++k) taps.weights[k] /= sum;
    taps.first.push_back(static_cast<std::uint32_t>(left));
    taps.offset.push_back(static_cast<std::uint32_t>(taps.weights.size()));
  }
  return taps;
}

// Samples in their own type: read as floats, written back rounded and
// clamped to the type's range (floats stay unclamped and unrounded).
template <typename Sample>
float load(const std::uint8_t* bytes) {
  Sample v;
  std::memcpy(&v, bytes, sizeof v);
  return static_cast<float>(v);
}
template <typename Sample>
void store(float v, std::uint8_t* bytes) {
  Sample out;
  if constexpr (std::is_floating_point_v<Sample>) {
    out = v;
  } else {
    // Rounding half away from zero of the clamped value without a call to
    // lround: v + 0.5 is exact in double precision for any float below 2^24,
    // and truncation floors a positive value. A NaN becomes 0, as lround's
    // result did.
    constexpr float kMax = static_cast<float>(std::numeric_limits<Sample>::max());
    out = v > 0.0f ? static_cast<Sample>(static_cast<std::uint32_t>(static_cast<double>(std::min(v, kMax)) + 0.5))
                   : Sample{0};
  }
  std::memcpy(bytes, &out, sizeof out);
}

}  // namespace

namespace {

// Three channels are summed in four lanes, the fourth reading the next
// pixel's first value and thrown away: one vector instead of three scalars.
template <unsigned kChannels>
constexpr unsigned kLanes = kChannels == 3 ? 4 : kChannels;

// Four floats as one value of the compiler's vector extension: an SSE
// register on x86-64, without an instruction set beyond the baseline.
typedef float Float4 __attribute__((vector_size(16)));

Float4 load_4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first `count` of four sums stored as samples, each as `store` would.
template <typename Sample>
void store_4(Float4 v, unsigned count, std::uint8_t* dst) {
#if defined(__SSE2__)
  if constexpr (std::is_same_v<Sample, std::uint8_t>) {
    // Clamped to [0, 255] (max gives its second operand, 0, for a NaN), then
    // rounded half away from zero: the truncation plus one where the part
    // cut off is at least a half, which the float subtraction gives exactly.
    __m128 clamped;
    std::memcpy(&clamped, &v, sizeof clamped);
    clamped = _mm_min_ps(_mm_max_ps(clamped, _mm_setzero_ps()), _mm_set1_ps(255.0f));
    const __m128i whole = _mm_cvttps_epi32(clamped);
    const __m128 cut = _mm_sub_ps(clamped, _mm_cvtepi32_ps(whole));
    // The comparison's all-ones lanes are −1: subtracting them adds one.
    const __m128i rounded = _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(cut, _mm_set1_ps(0.5f))));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(rounded, rounded), _mm_setzero_si128());
    const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(dst, &four, count);
    return;
  }
#endif
  for (unsigned c = 0; c < count; ++c) store<Sample>(v[c], dst + c * sizeof(Sample));
}

// One output row from its vertically filtered input columns [c0, …), which
// are followed by kLanes − kChannels readable floats: every value sums its
// taps in order. The channel count is a constant so that the sums stay in
// registers.
template <typename Sample, unsigned kChannels>
void filter_row(const float* row, const Taps& horizontal, std::size_t c0, std::uint32_t x0, std::uint32_t x1,
                std::uint8_t* dst) {
  constexpr std::size_t size = sizeof(Sample);
  std::uint32_t x = x0;
  if constexpr (kLanes<kChannels> == 4) {
    // Four pixels side by side: one pixel's sum waits on each add before the
    // next, four independent sums keep the adder busy. Each still adds its
    // own taps in order; the taps the four share are walked together, the
    // rest of each pixel's after.
    for (; x + 4 <= x1; x += 4, dst += 4 * kChannels * size) {
      Float4 acc[4] = {};
      const float* src[4];
      const float* weights[4];
      std::uint32_t count[4];
      std::uint32_t shared = std::numeric_limits<std::uint32_t>::max();
      for (unsigned g = 0; g < 4; ++g) {
        src[g] = row + (horizontal.first_input(x + g) - c0) * kChannels;
        weights[g] = horizontal.weights_of(x + g);
        count[g] = horizontal.count(x + g);
        shared = std::min(shared, count[g]);
      }
      for (std::uint32_t k = 0; k < shared; ++k) {
        acc[0] += weights[0][k] * load_4(src[0] + k * kChannels);
        acc[1] += weights[1][k] * load_4(src[1] + k * kChannels);
        acc[2] += weights[2][k] * load_4(src[2] + k * kChannels);
        acc[3] += weights[3][k] * load_4(src[3] + k * kChannels);
      }
      for (unsigned g = 0; g < 4; ++g) {
        for (std::uint32_t k = shared; k < count[g]; ++k) acc[g] += weights[g][k] * load_4(src[g] + k * kChannels);
        store_4<Sample>(acc[g], kChannels, dst + g * kChannels * size);
      }
    }
  }
  for (; x < x1; ++x, dst += kChannels * size) {
    float acc[kLanes<kChannels>] = {};
    const float* src = row + (horizontal.first_input(x) - c0) * kChannels;
    const float* weights = horizontal.weights_of(x);
    for (std::uint32_t k = 0; k < horizontal.count(x); ++k, src += kChannels) {
      const float w = weights[k];
      for (unsigned c = 0; c < kLanes<kChannels>; ++c) acc[c] += w * src[c];
    }
    for (unsigned c = 0; c < kChannels; ++c) store<Sample>(acc[c], dst + c * size);
  }
}

// The separable passes over interleaved channels of one sample type and
// count. Output pixels [x0, x1) × [y0, y1) of the image resized to `width` ×
// `height`: every value is summed exactly as over the whole output.
template <typename Sample, unsigned kChannels, typename Source>
DecodedImage resize_samples(const Source& image, std::uint32_t width, std::uint32_t height, ResizeFilter filter,
                            std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  constexpr std::size_t size = sizeof(Sample);
  const std::uint32_t out_w = x1 - x0, out_h = y1 - y0;
  DecodedImage out{out_w, out_h, image.format, std::vector<std::uint8_t>(std::size_t{out_w} * out_h * kChannels * size)};
  // A buffer shorter than its size (never from the decoders) gives black
  // rather than reads past its end.
  if (out_w == 0 || out_h == 0 || image.width == 0 || image.height == 0 ||
      image.pixels.size() < image.row_bytes() * image.height)
    return out;

  const Filter f = filter_of(filter);
  const Taps horizontal = compute_taps(image.width, width, f, x0, x1);
  // The input columns the window's outputs read.
  std::size_t c0 = image.width, c1 = 0;
  for (std::uint32_t x = x0; x < x1; ++x) {
    c0 = std::min<std::size_t>(c0, horizontal.first_input(x));
    c1 = std::max<std::size_t>(c1, horizontal.first_input(x) + horizontal.count(x));
  }
  // Row by row: the vertical pass into floats, unclamped, so the horizontal
  // pass works on unrounded values; then horizontal, clamped and rounded.
  // One row of floats stays in the cache between the two.
  const Taps vertical = compute_taps(image.height, height, f, y0, y1);
  const std::size_t in_row = image.row_bytes(), from = c0 * kChannels, span = (c1 - c0) * kChannels;
  const std::size_t out_row = std::size_t{out_w} * kChannels * size;
  std::vector<float> middle(span + kLanes<kChannels> - kChannels, 0.0f);
  for (std::uint32_t y = y0; y < y1; ++y) {
    float* dst = middle.data();
    const std::uint8_t* first = image.pixels.data() + std::size_t{vertical.first_input(y)} * in_row + from * size;
    const std::uint32_t taps = vertical.count(y);
    const float* weights = vertical.weights_of(y);
    if constexpr (std::is_same_v<Sample, std::uint8_t>) {
      // The rows the next output row reads past these.
      const std::uint32_t end = vertical.first_input(y) + taps;
      const std::uint32_t next_end = y + 1 < y1 ? vertical.first_input(y + 1) + vertical.count(y + 1) : end;
      sum_weighted_byte_rows(dst, first, in_row, weights, taps, span, next_end > end ? next_end - end : 0);
    } else {
      std::fill_n(dst, span, 0.0f);
      for (std::uint32_t k = 0; k < taps; ++k)
        for (std::size_t i = 0; i < span; ++i) dst[i] += weights[k] * load<Sample>(first + k * in_row + i * size);
    }
    filter_row<Sample, kChannels>(dst, horizontal, c0, x0, x1, out.pixels.data() + (y - y0) * out_row);
  }
  return out;
}

// `resize_samples` for the image's channel count (1 to 4).
template <typename Sample, typename Source>
DecodedImage resize_samples(const Source& image, std::uint32_t width, std::uint32_t height, ResizeFilter filter,
                            std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  switch (image.format.channels()) {
    case 1: return resize_samples<Sample, 1>(image, width, height, filter, x0, y0, x1, y1);
    case 2: return resize_samples<Sample, 2>(image, width, height, filter, x0, y0, x1, y1);
    case 3: return resize_samples<Sample, 3>(image, width, height, filter, x0, y0, x1, y1);
    default: return resize_samples<Sample, 4>(image, width, height, filter, x0, y0, x1, y1);
  }
}

template <typename Source>
DecodedImage resize_u8(const Source& image, std::uint32_t width, std::uint32_t height, ResizeFilter filter,
                       std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  return resize_samples<std::uint8_t>(image, width, height, filter, x0, y0, x1, y1);
}

DecodedImage resize_u8(const DecodedImage& image, std::uint32_t width, std::uint32_t height, ResizeFilter filter) {
  return resize_u8(image, width, height, filter, 0, 0, width, height);
}

}  // namespace

DecodedImage resize_rgba8(const DecodedImage& rgba8, std::uint32_t width, std::uint32_t height, ResizeFilter filter) {
  if (rgba8.format != kRgba8) return resize_rgba8(to_rgba8(rgba8), width, height, filter);
  if (width == rgba8.width && height == rgba8.height) return rgba8;
  return resize_u8(rgba8, width, height, filter);
}

DecodedImage resize_image(const DecodedImage& image, std::uint32_t width, std::uint32_t height, ResizeFilter filter) {
  if (image.format.channel != ChannelType::u8) return resize_rgba8(to_rgba8(image), width, height, filter);
  if (width == image.width && height == image.height) return image;
  return resize_u8(image, width, height, filter);
}

DecodedImage resize_keeping_samples(const DecodedImage& image, std::uint32_t width, std::uint32_t height,
                                    ResizeFilter filter) {
  if (width == image.width && height == image.height) return image;
  switch (image.format.channel) {
    case ChannelType::u8: return resize_samples<std::uint8_t>(image, width, height, filter, 0, 0, width, height);
    case ChannelType::u16: return resize_samples<std::uint16_t>(image, width, height, filter, 0, 0, width, height);
    case ChannelType::f32: return resize_samples<float>(image, width, height, filter, 0, 0, width, height);
  }
  return image;
}

DecodedImage resize_image_window(const DecodedImage& image, std::uint32_t width, std::uint32_t height,
                                 ResizeFilter filter, std::uint32_t x, std::uint32_t y, std::uint32_t window_width,
                                 std::uint32_t window_height) {
  x = std::min(x, width), y = std::min(y, height);
  const std::uint32_t x1 = x + std::min(window_width, width - x), y1 = y + std::min(window_height, height - y);
  if (image.format.channel != ChannelType::u8 || (width == image.width && height == image.height))
    return crop_image(resize_image(image, width, height, filter), x, y, x1 - x, y1 - y);
  return resize_u8(image, width, height, filter, x, y, x1, y1);
}

DecodedImage resize_image_window(const ImageView& image, std::uint32_t width, std::uint32_t height,
                                 ResizeFilter filter, std::uint32_t x, std::uint32_t y, std::uint32_t window_width,
                                 std::uint32_t window_height) {
  if (image.format.channel != ChannelType::u8 || (width == image.width && height == image.height)) {
    const DecodedImage copy{image.width, image.height, image.format, {image.pixels.begin(), image.pixels.end()}};
    return resize_image_window(copy, width, height, filter, x, y, window_width, window_height);
  }
  x = std::min(x, width), y = std::min(y, height);
  const std::uint32_t x1 = x + std::min(window_width, width - x), y1 = y + std::min(window_height, height - y);
  return resize_u8(image, width, height, filter, x, y, x1, y1);
}

ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  if (width == 0 || height == 0) return {width, height};
  // The scale in single precision gives a box; the size that fits the box
  // with the image's proportions is then worked out in double precision.
  const float scale = static_cast<float>(max_side) / static_cast<float>(std::max(width, height));
  if (!(scale < 1.0f)) return {width, height};
  auto at_least_one = [](double v) { return static_cast<std::uint32_t>(std::max(1.0, std::round(v))); };
  const std::uint32_t box_width = at_least_one(static_cast<double>(static_cast<float>(width) * scale));
  const std::uint32_t box_height = at_least_one(static_cast<double>(static_cast<float>(height) * scale));
  const double ratio = std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
  return {at_least_one(width * ratio), at_least_one(height * ratio)};
}

}  // namespace velumi::image
