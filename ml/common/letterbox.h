#pragma once
// The square input of the anchor-free YOLO detectors: the page scaled to fit
// an S × S square with its proportions kept, centred, the rest filled with
// one grey level, values 0 … 1; and the way back from input pixels to page
// pixels.
//
//   LetterboxGeometry g = letterbox_geometry(page.width, page.height, 640);
//   auto input = letterbox(page, g, /*pad_grey=*/114, device, dtype);
//   PageBox box = page_box(cx, cy, w, h, g);

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/image/image.h"

namespace velumi::ml {

struct LetterboxGeometry {
  std::uint32_t side = 0;  // S
  std::uint32_t page_width = 0;
  std::uint32_t page_height = 0;
  std::uint32_t resized_width = 0;
  std::uint32_t resized_height = 0;
  std::uint32_t pad_x = 0;  // left offset of the scaled page in the square
  std::uint32_t pad_y = 0;  // top offset
  float scale = 0;          // input pixels per page pixel

  bool operator==(const LetterboxGeometry&) const = default;
};

// scale = min(S / max(W, 1), S / max(H, 1)) in 32-bit floats; the resized
// sides round(W · scale) and round(H · scale) (the product in 32-bit floats,
// half away from zero, saturated to 32 bits) limited to 1 … S; the pads
// half of what is left, rounded down. A page side of 0 is allowed.
LetterboxGeometry letterbox_geometry(std::uint32_t width, std::uint32_t height, std::uint32_t side);

// The page in 8-bit RGB (alpha dropped), resized with the triangle filter
// unless `geometry` keeps its size, on an S × S canvas of `pad_grey` at
// (pad_x, pad_y): a tensor [1, 3, S, S] on `device`, converted to `dtype`
// and then multiplied by 1/255. The page must have the geometry's size and
// at least one pixel. Bands of the scaled rows are filled side by side on
// the tensor engine's threads.
Result<at::Tensor> letterbox(const Image& page, const LetterboxGeometry& geometry, std::uint8_t pad_grey,
                             const ComputeDevice& device, DType dtype);

// A box of the input in page pixels.
struct PageBox {
  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;

  bool operator==(const PageBox&) const = default;
};

// The box with centre (cx, cy) and size w × h in input pixels: its corners
// moved by the pads, divided by the scale and clamped to the page
// ([0, W] and [0, H]). A box wholly in the padding collapses onto an edge.
PageBox page_box(float cx, float cy, float w, float h, const LetterboxGeometry& geometry);

}  // namespace velumi::ml
