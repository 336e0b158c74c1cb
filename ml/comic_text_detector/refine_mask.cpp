/*
 * Makes a binary text mask from a soft one in four passes: draw the blocks' rectangles, threshold
 * the soft mask inside them, grow the result, and clip it to the rectangles again. Each pass
 * returns a new image. The threshold and clip passes walk the byte arrays by one shared index, so
 * their inputs must be gray images of the given width and height.
 */
#include "ml/comic_text_detector/refine_mask.h"

#include <algorithm>

namespace velumi::ml::comic_text_detector {
namespace {

constexpr std::uint8_t kSoftMaskThreshold = 60;
// Two steps turn a lone pixel into a diamond of 1 + 4 + 8 = 13 pixels.
constexpr std::uint32_t kRefineDilationRadius = 2;

// One step of city-block growth: the pixel and its four neighbours.
Image dilate_cross(const Image& mask) {
  // Neighbours are read from `mask` and written to this copy. Growing in place would let a new
  // pixel feed the next one and spread across the whole row in one step.
  Image out = mask;
  const std::uint32_t w = mask.width, h = mask.height;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = mask.pixel(0, y);
    std::uint8_t* o = out.pixel(0, y);
    for (std::uint32_t x = 0; x < w; ++x) {
      if (row[x] != 0) continue;
      // Each border test comes before its read, so no neighbour outside the image is touched.
      const bool near = (x > 0 && row[x - 1]) || (x + 1 < w && row[x + 1]) || (y > 0 && mask.pixel(x, y - 1)[0]) ||
                        (y + 1 < h && mask.pixel(x, y + 1)[0]);
      if (near) o[x] = 255;
    }
  }
  return out;
}

}  // namespace

Image rect_image(std::uint32_t width, std::uint32_t height, std::span<const MaskRect> rects) {
  Image out = Image::zeros(width, height, PixelFormat::gray8);
  for (const MaskRect& r : rects) {
    // Right and bottom edges are exclusive. In an image 100 wide, a rectangle from 90 to 120 fills
    // columns 90 to 99, and one starting at 120 is skipped.
    const std::uint32_t x1 = std::min(r.x1, width), y1 = std::min(r.y1, height);
    if (r.x0 >= x1 || r.y0 >= y1) continue;
    for (std::uint32_t y = r.y0; y < y1; ++y) std::fill(out.pixel(r.x0, y), out.pixel(0, y) + x1, 255);
  }
  return out;
}

Image threshold_inside_rects(std::uint32_t width, std::uint32_t height, const Image& rects, const Image& soft_mask) {
  Image out = Image::zeros(width, height, PixelFormat::gray8);
  // The comparison is strict: a soft value of 60 gives 0, and 61 gives 255.
  for (std::size_t i = 0; i < out.pixels.size(); ++i)
    out.pixels[i] = rects.pixels[i] != 0 && soft_mask.pixels[i] > kSoftMaskThreshold ? 255 : 0;
  return out;
}

Image dilate_l1(const Image& mask, std::uint32_t radius) {
  Image out = mask;
  // `dilate_cross` leaves non-zero pixels as they are, so other values must become 255 first.
  for (auto& v : out.pixels) v = v ? 255 : 0;
  // Growing by the 4-neighbour cross r times reaches exactly the pixels
  // within city-block distance r.
  for (std::uint32_t step = 0; step < radius; ++step) out = dilate_cross(out);
  return out;
}

Image clip_to_rects(std::uint32_t width, std::uint32_t height, const Image& rects, const Image& mask) {
  Image out = Image::zeros(width, height, PixelFormat::gray8);
  for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = rects.pixels[i] != 0 ? mask.pixels[i] : 0;
  return out;
}

Image refine_mask(const Image&, const Image& soft_mask, std::span<const TextBlock> blocks) {
  const std::uint32_t w = soft_mask.width, h = soft_mask.height;
  if (blocks.empty() || soft_mask.empty()) return Image::zeros(w, h, PixelFormat::gray8);
  const Image rects = rect_image(w, h, text_block_rects(blocks, w, h));
  const Image text = threshold_inside_rects(w, h, rects, soft_mask);
  // Growth can spill up to two pixels past a rectangle; the clip cuts that off.
  return clip_to_rects(w, h, rects, dilate_l1(text, kRefineDilationRadius));
}

}  // namespace velumi::ml::comic_text_detector
