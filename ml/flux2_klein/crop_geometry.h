#pragma once
// The geometry of one generative inpainting call, as pure functions: the
// box of the mask, the 16-aligned crop around it with its margin, and the
// working size within the pixel budget.

#include <cstdint>
#include <optional>
#include <span>

namespace velumi::ml::flux2_klein {

// Inclusive bounds of the non-zero pixels of a mask.
struct MaskBounds {
  std::uint32_t min_col = 0, min_row = 0, max_col = 0, max_row = 0;
  bool operator==(const MaskBounds&) const = default;
};

// Nothing for an all-zero mask. `luma` holds width × height values, row-major.
std::optional<MaskBounds> mask_bounds(std::span<const std::uint8_t> luma, std::uint32_t width, std::uint32_t height);

// Exclusive right and bottom edges.
struct CropBox {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const CropBox&) const = default;
};

// The box widened by max(mask_grow, 64), its edges moved out to multiples of
// 16 or to the image's own edges; nothing when it would cover the whole image.
std::optional<CropBox> inpaint_crop_box(const MaskBounds& bounds, std::uint32_t width, std::uint32_t height,
                                        std::uint8_t mask_grow);

struct WorkingSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const WorkingSize&) const = default;
};

// Scaled down to at most `max_pixels` (0: no budget), then each side rounded
// down to a multiple of 16, at least 16.
WorkingSize working_image_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_pixels);

}  // namespace velumi::ml::flux2_klein
