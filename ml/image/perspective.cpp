/*
 * Solves for the projective map that four point pairs define, and resamples an image through such
 * a map. The warp walks the output pixels and asks the map for the source position of each, so its
 * matrix must lead from output to source; solving with the output corners as `from` and the source
 * corners as `to` gives that direction. A failed solve or an unmappable point comes back as an
 * empty optional.
 */
#include "ml/image/perspective.h"

#include <algorithm>
#include <cmath>

namespace velumi::ml {

std::optional<Point2d> Homography::apply(Point2d p) const {
  const double w = m[6] * p.x + m[7] * p.y + m[8];
  if (w == 0 || !std::isfinite(w)) return std::nullopt;
  return Point2d{(m[0] * p.x + m[1] * p.y + m[2]) / w, (m[3] * p.x + m[4] * p.y + m[5]) / w};
}

std::optional<Homography> solve_homography(const std::array<Point2d, 4>& from, const std::array<Point2d, 4>& to) {
  // Eight equations in h0 … h7 (h8 = 1):
  //   u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1), v likewise with h3 … h5.
  double a[8][9] = {};
  for (int i = 0; i < 4; ++i) {
    const double x = from[i].x, y = from[i].y, u = to[i].x, v = to[i].y;
    double* r = a[2 * i];
    // Multiplying the fraction out makes the equation linear: h0 x + h1 y + h2 − h6 x u − h7 y u =
    // u.
    r[0] = x, r[1] = y, r[2] = 1, r[6] = -x * u, r[7] = -y * u, r[8] = u;
    r = a[2 * i + 1];
    r[3] = x, r[4] = y, r[5] = 1, r[6] = -x * v, r[7] = -y * v, r[8] = v;
  }
  // Gauss-Jordan elimination with partial pivoting; a pivot that vanishes
  // against the matrix's scale means the corners are degenerate.
  double scale = 0;
  for (auto& row : a)
    for (int c = 0; c < 8; ++c) scale = std::max(scale, std::abs(row[c]));
  if (scale == 0 || !std::isfinite(scale)) return std::nullopt;
  for (int col = 0; col < 8; ++col) {
    int pivot = col;
    // Takes the largest entry left in the column, since dividing by a small one would magnify
    // rounding errors.
    for (int r = col + 1; r < 8; ++r)
      if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
    if (std::abs(a[pivot][col]) <= scale * 1e-12) return std::nullopt;
    std::swap(a[col], a[pivot]);
    // Clears the column above the pivot as well as below it, which leaves a diagonal matrix, so
    // that one division per row gives the unknowns.
    for (int r = 0; r < 8; ++r) {
      if (r == col || a[r][col] == 0) continue;
      const double f = a[r][col] / a[col][col];
      for (int c = col; c < 9; ++c) a[r][c] -= f * a[col][c];
    }
  }
  Homography h;
  for (int i = 0; i < 8; ++i) h.m[i] = a[i][8] / a[i][i];
  h.m[8] = 1;
  for (double v : h.m)
    if (!std::isfinite(v)) return std::nullopt;
  return h;
}

Image warp_bilinear(const Image& source, const Homography& output_to_source, std::uint32_t width,
                    std::uint32_t height) {
  Image out = Image::zeros(width, height, source.format);
  const std::size_t channels = source.channels();
  const auto sw = static_cast<std::int64_t>(source.width), sh = static_cast<std::int64_t>(source.height);
  auto sample = [&](std::int64_t x, std::int64_t y, std::size_t c) -> double {
    if (x < 0 || y < 0 || x >= sw || y >= sh) return 0.0;
    return source.pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))[c];
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto p = output_to_source.apply({static_cast<double>(x), static_cast<double>(y)});
      // Points far outside the source are black; the bound also keeps the
      // integer conversion below defined.
      if (!p || !(std::abs(p->x) < 1e9) || !(std::abs(p->y) < 1e9)) continue;
      // floor, unlike a cast, rounds negative positions down and so keeps the fractions from 0 to
      // 1: −0.25 gives cell −1 and fraction 0.75. A value of 200 in column 0 then contributes 150,
      // fading into the black outside.
      const double fx0 = std::floor(p->x), fy0 = std::floor(p->y);
      const double fx = p->x - fx0, fy = p->y - fy0;
      const auto x0 = static_cast<std::int64_t>(fx0), y0 = static_cast<std::int64_t>(fy0);
      std::uint8_t* o = out.pixel(x, y);
      for (std::size_t c = 0; c < channels; ++c) {
        const double value = (1 - fx) * (1 - fy) * sample(x0, y0, c) + fx * (1 - fy) * sample(x0 + 1, y0, c) +
                             (1 - fx) * fy * sample(x0, y0 + 1, c) + fx * fy * sample(x0 + 1, y0 + 1, c);
        o[c] = static_cast<std::uint8_t>(std::clamp(std::trunc(value), 0.0, 255.0));
      }
    }
  }
  return out;
}

// Width and height change places: an image 3 wide and 2 high becomes 2 wide and 3 high, and its
// top right pixel (2, 0) lands at (0, 0).
Image rotate_counter_clockwise(const Image& image) {
  Image out = Image::zeros(image.height, image.width, image.format);
  const std::size_t channels = image.channels();
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      std::copy_n(image.pixel(x, y), channels, out.pixel(y, image.width - 1 - x));
  return out;
}

}  // namespace velumi::ml
