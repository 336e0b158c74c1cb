#pragma once
// Where a text layer's pixels go on the canvas, and the sizes of layer
// buffers computed without overflow.
//
// A text box may be far larger than its page (a box typed by hand, or
// written by a client): the layer holds only the box's overlap with the
// canvas, so its buffer is never larger than the canvas. The editable type
// keeps the whole box.

#include <cstdint>
#include <optional>

namespace velumi::psd {

struct LayerRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const LayerRect&) const = default;
};

// The overlap of the box at (`left`, `top`) of `width` × `height` with
// a canvas of `canvas_width` × `canvas_height` (0 counts as 1). A box that
// misses the canvas, or has no area, gives the canvas pixel nearest to its
// top-left corner, so that the layer (and its type) still exists.
LayerRect clip_to_canvas(std::int32_t left, std::int32_t top, std::uint32_t width, std::uint32_t height,
                         std::uint32_t canvas_width, std::uint32_t canvas_height);

// width × height × `bytes_per_pixel`, or none when the product does not fit
// 64 bits.
std::optional<std::uint64_t> checked_image_bytes(std::uint64_t width, std::uint64_t height,
                                                 std::uint64_t bytes_per_pixel);

}  // namespace velumi::psd
