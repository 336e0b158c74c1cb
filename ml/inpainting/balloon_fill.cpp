/*
 * Gathers a 256-bin histogram per label and colour channel from the unmasked pixels, then judges
 * each masked balloon by how far those values stray from their median, and paints the plain ones
 * flat. The statistics are complete before the first pixel is painted, so one balloon's fill
 * cannot affect another's verdict. Pixels are read as packed bytes: three for the colour image,
 * one each for mask and labels.
 */
#include "ml/inpainting/balloon_fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace velumi::ml::inpainting {
namespace {

using Histogram = std::array<std::uint64_t, 256>;

// Counts k from 0 and adds up bins until more than k values are seen: with two 5s and one 9, k = 1
// gives 5 and k = 2 gives 9. If k is not below the total, the result is 255.
std::uint32_t kth_smallest(const Histogram& counts, std::uint64_t k) {
  std::uint64_t seen = 0;
  for (std::uint32_t v = 0; v < 256; ++v) {
    seen += counts[v];
    if (seen > k) return v;
  }
  return 255;
}

// n must be the histogram's total and at least 1; for 0 the even branch would wrap at n / 2 - 1.
double histogram_median(const Histogram& counts, std::uint64_t n) {
  if (n % 2 == 1) return kth_smallest(counts, n / 2);
  return (double(kth_smallest(counts, n / 2 - 1)) + double(kth_smallest(counts, n / 2))) / 2.0;
}

// √(Σ (value − centre)² / n) over the histogram's values.
double rms_deviation(const Histogram& counts, std::uint64_t n, double centre) {
  double sum = 0.0;
  for (std::uint32_t v = 0; v < 256; ++v)
    if (counts[v] != 0) sum += double(counts[v]) * (double(v) - centre) * (double(v) - centre);
  return std::sqrt(sum / double(n));
}

// The unmasked pixels of one balloon, per channel.
struct Background {
  std::array<Histogram, 3> channels{};
  std::uint64_t count = 0;
};

}  // namespace

std::optional<double> median_u8(std::span<const std::uint8_t> values) {
  if (values.empty()) return std::nullopt;
  std::vector<std::uint8_t> sorted(values.begin(), values.end());
  std::ranges::sort(sorted);
  const std::size_t n = sorted.size();
  if (n % 2 == 1) return double(sorted[n / 2]);
  return (double(sorted[n / 2 - 1]) + double(sorted[n / 2])) / 2.0;
}

BalloonFillResult balloon_fill_fast_path(const image::DecodedImage& rgb, const image::DecodedImage& mask,
                                         const image::DecodedImage& labels) {
  BalloonFillResult out{rgb, mask, 0};
  if (mask.width != rgb.width || mask.height != rgb.height || labels.width != rgb.width ||
      labels.height != rgb.height)
    return out;
  const std::size_t count = std::size_t(rgb.width) * rgb.height;

  // The labels under the mask, and every balloon's background, in one pass.
  std::array<bool, 256> masked{};
  // About 1.5 MB of counters, which the vector keeps on the heap instead of the stack.
  std::vector<Background> backgrounds(256);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t label = labels.pixels[i];
    if (label == 0) continue;
    if (mask.pixels[i] != 0) {
      masked[label] = true;
      continue;
    }
    Background& b = backgrounds[label];
    for (std::size_t c = 0; c < 3; ++c) ++b.channels[c][rgb.pixels[i * 3 + c]];
    ++b.count;
  }

  for (std::size_t label = 1; label < 256; ++label) {
    const Background& b = backgrounds[label];
    if (!masked[label] || b.count == 0) continue;
    std::array<double, 3> median{}, dev{};
    for (std::size_t c = 0; c < 3; ++c) {
      median[c] = histogram_median(b.channels[c], b.count);
      dev[c] = rms_deviation(b.channels[c], b.count, median[c]);
    }
    const double mean = (dev[0] + dev[1] + dev[2]) / 3.0;
    const double spread = std::sqrt(((dev[0] - mean) * (dev[0] - mean) + (dev[1] - mean) * (dev[1] - mean) +
                                     (dev[2] - mean) * (dev[2] - mean)) /
                                    3.0);
    const double largest = std::max({dev[0], dev[1], dev[2]});
    // Deviations 8, 8, 8 have spread 0 and pass below 10. Deviations 8, 5, 5 have a spread of
    // about 1.41, so the limit drops to 7 and the 8 fails.
    const double threshold = spread > 1.0 ? 7.0 : 10.0;
    if (!(largest < threshold)) continue;
    std::array<std::uint8_t, 3> fill{};
    for (std::size_t c = 0; c < 3; ++c) fill[c] = std::uint8_t(std::clamp(median[c], 0.0, 255.0));
    for (std::size_t i = 0; i < count; ++i) {
      if (labels.pixels[i] != label || out.mask.pixels[i] == 0) continue;
      std::copy(fill.begin(), fill.end(), out.image.pixels.data() + i * 3);
      out.mask.pixels[i] = 0;
      ++out.filled_pixels;
    }
  }
  return out;
}

}  // namespace velumi::ml::inpainting
