#pragma once
// Line images as the network takes them: 8-bit RGB strips `text_height`
// pixels high, packed 16 to a batch, left-aligned and padded on the right to
// the widest strip of their batch plus 7 columns, values p / 127.5 − 1 and
// padding −1.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ml/image/image.h"

namespace velumi::ml::mit48px_ocr {

inline constexpr std::size_t kStripsPerBatch = 16;
inline constexpr std::uint32_t kStripPadding = 7;

// w / max(h, 1) × text_height in 32-bit floats, rounded half away from zero,
// clamped to 1 … max_width (max_width ≥ 1).
std::uint32_t scaled_strip_width(std::uint32_t width, std::uint32_t height, std::uint32_t text_height,
                                 std::uint32_t max_width);

// The line in 8-bit RGB at (scaled width × text_height), resized with the
// triangle filter unless it already has that size.
Image prepare_strip(const Image& line, std::uint32_t text_height, std::uint32_t max_width);

// n strips of one height (8-bit RGB) as n × H × W × 3 floats.
struct StripBatch {
  std::vector<float> values;
  std::size_t count = 0;
  std::uint32_t height = 0;
  std::uint32_t width = 0;             // padded: widest strip (at least 1) + 7
  std::vector<std::uint32_t> widths;   // each strip's own width, in order
};

StripBatch pack_strips(std::span<const Image> strips, std::uint32_t height);

}  // namespace velumi::ml::mit48px_ocr
