#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace velumi::renderer {

// A page's balloons: 0 is no balloon, any other value a balloon number.
struct BubbleMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // row-major, width × height

  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t{y} * width + x]; }
};

struct RectF {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  bool operator==(const RectF&) const = default;
};

// Where to set horizontal and vertical text in one balloon.
struct BubbleTextArea {
  RectF horizontal;
  RectF vertical;
};

struct BubbleIndex {
  BubbleMask mask;
  std::map<std::uint8_t, BubbleTextArea> areas;
};

BubbleIndex build_bubble_index(BubbleMask mask);

// The largest upright rectangle inside balloon `number` that keeps a margin from its
// outline; `bounds` is the balloon's bounding rectangle.
RectF inner_text_rect(const BubbleMask& mask, std::uint8_t number, RectF bounds, bool vertical);

// The balloon holding most of the block's pixels (ties: the smaller number) with its text
// rectangle for the orientation, or nothing when the box covers no balloon.
std::optional<std::pair<RectF, std::uint8_t>> dominant_label_record(const BubbleIndex& index, RectF block,
                                                                     bool vertical);

// Euclidean distance of every pixel to the nearest non-zero pixel, rounded up and capped at 255
// (non-zero pixels 0). Exact, in two separable passes.
std::vector<std::uint8_t> distance_to_nonzero(const std::vector<std::uint8_t>& image, std::uint32_t width,
                                              std::uint32_t height);

}  // namespace velumi::renderer
