// Border following against OpenCV's findContours: the same borders point for
// point, the same nesting, and our order, which is the raster order of each
// border's first pixel.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ml/common/contours/mask_contours.h"

namespace velumi::ml {
namespace {

struct Mask {
  std::uint32_t width;
  std::uint32_t height;
  std::vector<std::uint8_t> pixels;
};

Mask from_rows(const std::vector<std::string>& rows) {
  Mask m{std::uint32_t(rows[0].size()), std::uint32_t(rows.size()), {}};
  for (const auto& row : rows)
    for (char c : row) m.pixels.push_back(c == '#' ? 255 : 0);
  return m;
}

// Blobs of foreground and background painted over each other (so that parts
// get holes and holes get islands), then salt and pepper.
Mask random_mask(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const std::uint32_t w = 8 + rng() % 40, h = 8 + rng() % 40;
  Mask m{w, h, std::vector<std::uint8_t>(std::size_t(w) * h, 0)};
  const int shapes = 2 + int(rng() % 10);
  for (int i = 0; i < shapes; ++i) {
    const int cx = int(rng() % w), cy = int(rng() % h), r = 1 + int(rng() % 9);
    const std::uint8_t value = i % 2 == 0 ? std::uint8_t(1 + rng() % 255) : 0;
    const bool disc = rng() % 2;
    for (int y = cy - r; y <= cy + r; ++y)
      for (int x = cx - r; x <= cx + r; ++x) {
        if (x < 0 || y < 0 || x >= int(w) || y >= int(h)) continue;
        if (disc && (x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
        m.pixels[std::size_t(y) * w + x] = value;
      }
  }
  const std::uint32_t noise = rng() % 4;
  for (auto& p : m.pixels)
    if (rng() % 16 < noise) p = rng() % 2 ? 0 : 200;
  return m;
}

// OpenCV's borders (every point, full tree) of the pixels above `threshold`.
struct CvBorders {
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
};

CvBorders opencv_borders(const Mask& m, std::uint8_t threshold) {
  cv::Mat image(int(m.height), int(m.width), CV_8UC1);
  for (std::uint32_t i = 0; i < m.pixels.size(); ++i) image.data[i] = m.pixels[i] > threshold ? 1 : 0;
  CvBorders out;
  cv::findContours(image, out.contours, out.hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_NONE);
  return out;
}

void expect_same_borders(const Mask& m, std::uint8_t threshold) {
  const std::vector<MaskContour> ours = find_mask_contours(m.pixels, m.width, m.height, threshold);
  const CvBorders theirs = opencv_borders(m, threshold);
  ASSERT_EQ(ours.size(), theirs.contours.size());

  // Each of OpenCV's borders is one of ours, point for point.
  std::map<std::vector<std::pair<int, int>>, std::size_t> by_points;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    std::vector<std::pair<int, int>> key;
    for (const auto& p : ours[i].points) key.emplace_back(p.x, p.y);
    by_points[key] = i;
  }
  std::vector<std::size_t> ours_of(theirs.contours.size());
  for (std::size_t k = 0; k < theirs.contours.size(); ++k) {
    std::vector<std::pair<int, int>> key;
    for (const auto& p : theirs.contours[k]) key.emplace_back(p.x, p.y);
    auto found = by_points.find(key);
    ASSERT_NE(found, by_points.end()) << "OpenCV border " << k << " starting at " << key[0].first << ","
                                      << key[0].second << " is not ours";
    ours_of[k] = found->second;
  }
  for (std::size_t k = 0; k < theirs.contours.size(); ++k) {
    const MaskContour& c = ours[ours_of[k]];
    const int parent = theirs.hierarchy[k][3];
    if (parent < 0) {
      EXPECT_FALSE(c.parent);
    } else {
      EXPECT_EQ(c.parent, ours_of[std::size_t(parent)]);
    }
    // The depth in the tree tells outer borders (even) from holes (odd).
    int depth = 0;
    for (int p = parent; p >= 0; p = theirs.hierarchy[std::size_t(p)][3]) ++depth;
    EXPECT_EQ(c.kind, depth % 2 == 0 ? BorderKind::outer : BorderKind::hole);
  }
  // Ours come in the raster order of their first points.
  for (std::size_t i = 1; i < ours.size(); ++i) {
    const auto& a = ours[i - 1].points[0];
    const auto& b = ours[i].points[0];
    EXPECT_TRUE(a.y < b.y || (a.y == b.y && a.x < b.x)) << i;
  }
}

TEST(MaskContours, MatchOpenCvOnRandomMasksWithHoles) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    const Mask m = random_mask(seed);
    ASSERT_NO_FATAL_FAILURE(expect_same_borders(m, 0));
    ASSERT_NO_FATAL_FAILURE(expect_same_borders(m, 127));
  }
}

TEST(MaskContours, SmallShapes) {
  // A ring joined to the corner pixel by a diagonal step, an island in its
  // hole, and lone pixels on the right edge. A hole's border starts at the
  // first ring pixel of the scan that has background to its right.
  const Mask m = from_rows({
      "#.......#",
      ".#####...",
      ".#...#..#",
      ".#.#.#...",
      ".#...#...",
      ".#####..#",
  });
  const std::vector<MaskContour> c = find_mask_contours(m.pixels, m.width, m.height, 0);
  using P = ContourPoint;
  const std::vector<MaskContour> expected = {
      {{{0, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}, {5, 4}, {5, 3}, {5, 2},
        {5, 1}, {4, 1}, {3, 1}, {2, 1}, {1, 1}},
       BorderKind::outer,
       std::nullopt},
      {{{8, 0}}, BorderKind::outer, std::nullopt},
      {{{1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {5, 3}, {5, 4}, {4, 5}, {3, 5}, {2, 5}, {1, 4}, {1, 3}},
       BorderKind::hole,
       0},
      {{{8, 2}}, BorderKind::outer, std::nullopt},
      {{{3, 3}}, BorderKind::outer, 2},
      {{{8, 5}}, BorderKind::outer, std::nullopt},
  };
  EXPECT_EQ(c, expected);
  EXPECT_NO_FATAL_FAILURE(expect_same_borders(m, 0));

  // The threshold: only values above it are foreground.
  const std::vector<std::uint8_t> ramp{0, 10, 11, 255};
  EXPECT_EQ(find_mask_contours(ramp, 4, 1, 10).size(), 1u);
  EXPECT_EQ(find_mask_contours(ramp, 4, 1, 10)[0].points, (std::vector<P>{{2, 0}, {3, 0}}));
  EXPECT_TRUE(find_mask_contours(ramp, 4, 1, 255).empty());
  EXPECT_TRUE(find_mask_contours({}, 0, 0, 0).empty());
}

// The outer borders of the mask enlarged to width × height by resize_nearest,
// traced in the enlarged image.
std::vector<std::vector<ContourPoint>> enlarged_outer_borders(const Mask& m, std::uint32_t width, std::uint32_t height,
                                                              std::uint8_t threshold) {
  Image image = Image::zeros(m.width, m.height, PixelFormat::gray8);
  image.pixels = m.pixels;
  std::vector<std::vector<ContourPoint>> borders;
  for (MaskContour& c : find_mask_contours(resize_nearest(image, width, height), threshold))
    if (c.kind == BorderKind::outer) borders.push_back(std::move(c.points));
  return borders;
}

void expect_same_enlarged_borders(const Mask& m, std::uint32_t width, std::uint32_t height, std::uint8_t threshold) {
  SCOPED_TRACE(::testing::Message() << m.width << "x" << m.height << " -> " << width << "x" << height);
  const auto columns = nearest_source_indices(m.width, width), rows = nearest_source_indices(m.height, height);
  const auto borders = find_enlarged_outer_borders(m.pixels, m.width, m.height, threshold, columns, rows);
  ASSERT_TRUE(borders);
  EXPECT_EQ(*borders, enlarged_outer_borders(m, width, height, threshold));
}

TEST(MaskContours, EnlargedOuterBordersMatchTheEnlargedImage) {
  // Strokes one pixel thin (straight, diagonal, touching corners), a ring
  // with an island, parts on every edge.
  const Mask strokes = from_rows({
      "#..#....#.",
      ".#.#...#..",
      "..##..#...",
      "......####",
      "#####.#..#",
      "#...#.#.##",
      "#.#.#.....",
      "#####..#.#",
  });
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes{
      {10, 8}, {20, 16}, {30, 8}, {13, 11}, {37, 29}, {10, 23}, {101, 67}};
  for (const auto& [w, h] : sizes) ASSERT_NO_FATAL_FAILURE(expect_same_enlarged_borders(strokes, w, h, 0));
  const Mask dot = from_rows({"#"});
  ASSERT_NO_FATAL_FAILURE(expect_same_enlarged_borders(dot, 1, 1, 0));
  ASSERT_NO_FATAL_FAILURE(expect_same_enlarged_borders(dot, 5, 3, 0));
  ASSERT_NO_FATAL_FAILURE(expect_same_enlarged_borders(from_rows({"#.#", "...", "#.#"}), 7, 8, 0));

  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE(seed);
    const Mask m = random_mask(seed);
    const std::uint32_t fx = 1 + seed % 4, extra_x = seed * 7 % (m.width + 1), extra_y = seed * 3 % (m.height + 1);
    ASSERT_NO_FATAL_FAILURE(expect_same_enlarged_borders(m, m.width * fx + extra_x, m.height * 2 + extra_y, 0));
    ASSERT_NO_FATAL_FAILURE(expect_same_enlarged_borders(m, m.width + extra_x, m.height + extra_y, 127));
  }

  // Shrinking drops columns or rows: not an enlargement.
  const auto shrunk = nearest_source_indices(strokes.width, 7), same = nearest_source_indices(strokes.height, 8);
  EXPECT_FALSE(find_enlarged_outer_borders(strokes.pixels, strokes.width, strokes.height, 0, shrunk, same));
  const std::vector<std::uint32_t> skipping{0, 1, 3, 4, 5, 6, 7, 8, 9, 9};
  EXPECT_FALSE(find_enlarged_outer_borders(strokes.pixels, strokes.width, strokes.height, 0, skipping, same));
}

}  // namespace
}  // namespace velumi::ml
