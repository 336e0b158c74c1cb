#pragma once
// The four neighbours of one bilinear sampling position, for the fused CPU
// loops of `bilinear_sample` and `multi_scale_deformable_attention`. Every
// step is the F32 operation the composed tensor path performs, in the same
// order, so both paths give the same bits:
//
//   sample = (((v00·valid00)·w00 + (v01·valid01)·w01) + (v10·valid10)·w10) + (v11·valid11)·w11

#include <cmath>
#include <cstdint>

namespace velumi::ml {

struct BilinearCorners {
  // Flat row-major indices into the map, clamped inside it.
  std::int64_t index[4];
  // 1 where the neighbour lies inside the map, 0 outside.
  float valid[4];
  float weight[4];

  // The sample of one channel plane `map` (height × width, row-major).
  float sample(const float* map) const {
    const float v00 = (map[index[0]] * valid[0]) * weight[0];
    const float v01 = (map[index[1]] * valid[1]) * weight[1];
    const float v10 = (map[index[2]] * valid[2]) * weight[2];
    const float v11 = (map[index[3]] * valid[3]) * weight[3];
    return ((v00 + v01) + v10) + v11;
  }
};

// Neighbours (y0, x0), (y0, x1), (y1, x0), (y1, x1) of pixel position (y, x)
// on a map of height × width (each at least 1).
inline BilinearCorners bilinear_corners(float y, float x, std::int64_t height, std::int64_t width) {
  const float h = static_cast<float>(height), w = static_cast<float>(width);
  const float y0 = std::floor(y), x0 = std::floor(x);
  const float y1 = y0 + 1.0f, x1 = x0 + 1.0f;
  const float fy = y - y0, fx = x - x0;
  const float gy = fy * -1.0f + 1.0f, gx = fx * -1.0f + 1.0f;
  // Comparisons are false for NaN: a NaN coordinate reads pixel 0 (and
  // yields NaN through its weight) rather than an undefined index.
  auto clamp = [](float v, float high) { return v >= 0.0f ? (v <= high ? v : high) : 0.0f; };
  auto inside = [](float v, float size) { return (v >= 0.0f && v < size) ? 1.0f : 0.0f; };
  const float rows[4] = {y0, y0, y1, y1}, cols[4] = {x0, x1, x0, x1};
  const float weights[4] = {gy * gx, gy * fx, fy * gx, fy * fx};
  BilinearCorners c;
  for (int k = 0; k < 4; ++k) {
    c.valid[k] = inside(rows[k], h) * inside(cols[k], w);
    c.index[k] = static_cast<std::int64_t>(clamp(rows[k], h - 1.0f) * w + clamp(cols[k], w - 1.0f));
    c.weight[k] = weights[k];
  }
  return c;
}

}  // namespace velumi::ml
