/*
 * Samples feature maps at fractional pixel positions, counting neighbours outside the map as zero,
 * and builds resizing on top of that. A resize becomes two coordinate grids handed to
 * bilinear_sample, which checks the shapes and then takes either a fused loop over raw floats or a
 * composed path that gathers the four corners as tensors. Both paths have to agree, so a change to
 * the arithmetic of one belongs in the other and in bilinear_corners.
 */
#include "ml/common/detr/bilinear_sampling.h"

#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "ml/common/detr/bilinear_corners.h"
#include "ml/common/weights/weight_backend.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml {
namespace {

// Has to run before the callers ask for single dimensions, since size(3) on a tensor of lower rank
// throws.
Result<void> check_coordinates(std::string_view what, const at::Tensor& values, std::int64_t values_rank,
                               const at::Tensor& y, const at::Tensor& x) {
  if (values.dim() != values_rank || y.dim() != 3 || x.dim() != 3)
    return fail("{} takes a tensor of rank {} and coordinates of rank 3, got ranks {}, {} and {}", what, values_rank,
                values.dim(), y.dim(), x.dim());
  return {};
}

// The same formula as the composed path, one pass per channel plane.
at::Tensor bilinear_sample_cpu_f32(const at::Tensor& input, const at::Tensor& y, const at::Tensor& x) {
  const std::int64_t n = input.size(0), c = input.size(1), h = input.size(2), w = input.size(3);
  const std::int64_t a = y.size(1), b = y.size(2), positions = a * b;
  at::Tensor values = input.contiguous();
  at::Tensor ys = y.contiguous(), xs = x.contiguous();
  at::Tensor out = at::empty({n, c, a, b}, input.options());
  // One entry per batch item and position. The corners do not depend on the channel, so they are
  // worked out once and reused by all c planes of an item.
  std::vector<BilinearCorners> table(static_cast<std::size_t>(n * positions));
  const float* yp = ys.data_ptr<float>();
  const float* xp = xs.data_ptr<float>();
  // Each index writes only its own table entry, so the chunks need no locking. The table is
  // complete before the second loop reads it.
  at::parallel_for(0, n * positions, 4096, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) table[static_cast<std::size_t>(i)] = bilinear_corners(yp[i], xp[i], h, w);
  });
  const float* vp = values.data_ptr<float>();
  float* op = out.data_ptr<float>();
  // Aims at about 32768 samples per chunk: with 10000 positions a chunk is 3 planes. The inner
  // maximum avoids a division by zero when there are no positions, the outer one keeps the grain
  // at 1 or more for large grids.
  const std::int64_t grain = std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(positions, 1));
  at::parallel_for(0, n * c, grain, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t plane = begin; plane < end; ++plane) {
      const float* map = vp + plane * h * w;
      // Planes are counted across the whole batch, so plane / c is the batch item: with 256
      // channels, plane 300 is channel 44 of item 1 and uses that item's corners.
      const BilinearCorners* row = table.data() + (plane / c) * positions;
      float* dst = op + plane * positions;
      for (std::int64_t p = 0; p < positions; ++p) dst[p] = row[p].sample(map);
    }
  });
  return out;
}

// The fused loop reads and writes through raw float pointers, so all three tensors must be F32 in
// CPU memory; anything else takes the composed path.
bool bilinear_fast_path(const at::Tensor& input, const at::Tensor& y, const at::Tensor& x) {
  return input.device().is_cpu() && input.scalar_type() == at::kFloat && y.scalar_type() == at::kFloat &&
         x.scalar_type() == at::kFloat && y.device().is_cpu() && x.device().is_cpu();
}

// An empty map has no pixel to clamp to: the upper bound of the index would be -1.
Result<void> check_map_size(std::string_view what, std::int64_t height, std::int64_t width) {
  if (height < 1 || width < 1)
    return fail("{} requires a map of at least one row and one column, got {} × {}", what, height, width);
  return {};
}

}  // namespace

// The coordinates must be whole numbers, as floor leaves them. A y of 1.5 on a map 4 wide would
// add 6 to the flat index and land in the middle of a row.
Result<at::Tensor> gather_nchw_at(const at::Tensor& flat, const at::Tensor& y, const at::Tensor& x,
                                  std::int64_t height, std::int64_t width) {
  VELUMI_TRY(check_coordinates("gather_nchw_at", flat, 3, y, x));
  if (y.sizes() != x.sizes())
    return fail("gather_nchw_at requires matching coordinate shapes, got {} and {}", shape_text(y.sizes()),
                shape_text(x.sizes()));
  if (flat.size(0) != y.size(0))
    return fail("gather_nchw_at batch mismatch: tensor batch {}, coordinate batch {}", flat.size(0), y.size(0));
  VELUMI_TRY(check_map_size("gather_nchw_at", height, width));
  return engine_result([&]() -> Result<at::Tensor> {
    const std::int64_t n = flat.size(0), c = flat.size(1), a = y.size(1), b = y.size(2);
    const double h = static_cast<double>(height), w = static_cast<double>(width);
    // Taken from the coordinates before they are clamped, because afterwards an outside position
    // looks like an edge pixel.
    at::Tensor valid = (y >= 0.0).to(at::kFloat) * (y < h).to(at::kFloat) * (x >= 0.0).to(at::kFloat) *
                       (x < w).to(at::kFloat);
    // On a map 5 wide, y = 2 and x = 3 give 2 · 5 + 3 = 13. A y of -1 is clamped to row 0 so that
    // the gather stays in range, and its zero in valid then removes the value.
    at::Tensor index = (y.clamp(0.0, h - 1.0) * w + x.clamp(0.0, w - 1.0)).to(at::kLong);
    // The index broadcasts over the channels without a copy per channel.
    index = index.reshape({n, 1, a * b}).expand({n, c, a * b});
    at::Tensor gathered = at::gather(flat.contiguous(), 2, index).view({n, c, a, b});
    return gathered * valid.to(flat.scalar_type()).unsqueeze(1);
  });
}

Result<at::Tensor> bilinear_sample(const at::Tensor& input, const at::Tensor& y, const at::Tensor& x) {
  VELUMI_TRY(check_coordinates("bilinear sample", input, 4, y, x));
  if (y.sizes() != x.sizes())
    return fail("bilinear sample requires matching x/y coordinate shapes, got {} and {}", shape_text(y.sizes()),
                shape_text(x.sizes()));
  if (input.size(0) != y.size(0))
    return fail("bilinear sample batch mismatch: tensor batch {}, coordinate batch {}", input.size(0), y.size(0));
  const std::int64_t n = input.size(0), c = input.size(1), h = input.size(2), w = input.size(3);
  VELUMI_TRY(check_map_size("bilinear sample", h, w));
  return engine_result([&]() -> Result<at::Tensor> {
    if (bilinear_fast_path(input, y, x)) return bilinear_sample_cpu_f32(input, y, x);
    at::Tensor flat = input.reshape({n, c, h * w});
    at::Tensor y0 = at::floor(y), x0 = at::floor(x);
    at::Tensor y1 = y0 + 1.0, x1 = x0 + 1.0;
    at::Tensor fy = y - y0, fx = x - x0;
    at::Tensor gy = fy * -1.0 + 1.0, gx = fx * -1.0 + 1.0;
    // At x = w - 1 exactly, x1 is outside and gathers zero, but its weight fx is zero too, so the
    // edge pixel comes through unchanged.
    at::Tensor c00 = VELUMI_TRY_VALUE(gather_nchw_at(flat, y0, x0, h, w));
    at::Tensor c01 = VELUMI_TRY_VALUE(gather_nchw_at(flat, y0, x1, h, w));
    at::Tensor c10 = VELUMI_TRY_VALUE(gather_nchw_at(flat, y1, x0, h, w));
    at::Tensor c11 = VELUMI_TRY_VALUE(gather_nchw_at(flat, y1, x1, h, w));
    auto weight = [&](const at::Tensor& t) { return t.to(input.scalar_type()).unsqueeze(1); };
    // The weights add up to 1: a position 0.25 down and 0.5 across gives 0.375, 0.375, 0.125 and
    // 0.125.
    return ((c00 * weight(gy * gx) + c01 * weight(gy * fx)) + c10 * weight(fy * gx)) + c11 * weight(fy * fx);
  });
}

Result<at::Tensor> bilinear_resize(const at::Tensor& input, std::int64_t height, std::int64_t width) {
  if (input.dim() != 4) return fail("bilinear resize takes a tensor of rank 4, got rank {}", input.dim());
  const std::int64_t n = input.size(0), h = input.size(2), w = input.size(3);
  // Hands back the input itself, so the result shares its storage with the caller's tensor.
  if (height == h && width == w) return input;
  VELUMI_TRY(check_map_size("bilinear resize", h, w));
  auto coordinates = [&](std::int64_t from, std::int64_t to, bool rows) {
    const auto options = at::TensorOptions().dtype(at::kFloat).device(input.device());
    const std::vector<std::int64_t> view = rows ? std::vector<std::int64_t>{1, to, 1} : std::vector<std::int64_t>{1, 1, to};
    // Enlarging one row to two by the formula below would give -0.25 and 0.25, blending the row
    // with the zeros outside. Position 0 throughout repeats it unchanged.
    if (from == 1) return at::zeros({n, height, width}, options);
    const double scale = static_cast<double>(from) / static_cast<double>(to);
    // Lines up pixel centres: position i maps to (i + 0.5) · scale - 0.5. Going from 4 to 2 gives
    // 0.5 and 2.5; going from 2 to 4 gives -0.25, 0.25, 0.75 and 1.25, where the outer two take a
    // quarter of their weight from outside the map.
    return (at::arange(to, options) * scale + (0.5 * scale - 0.5)).view(view).expand({n, height, width});
  };
  auto ys = VELUMI_TRY_VALUE(engine_result([&]() -> Result<at::Tensor> { return coordinates(h, height, true); }));
  auto xs = VELUMI_TRY_VALUE(engine_result([&]() -> Result<at::Tensor> { return coordinates(w, width, false); }));
  return bilinear_sample(input, ys, xs);
}

}  // namespace velumi::ml
