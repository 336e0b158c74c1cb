#include "ml/common/contours/mask_contours.h"

#include <array>
#include <cstdlib>

namespace velumi::ml {
namespace {

// Neighbour directions, counter-clockwise on the screen (y grows downward):
// right, up-right, up, up-left, left, down-left, down, down-right.
constexpr std::array<ContourPoint, 8> kSteps{{{1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}, {0, 1}, {1, 1}}};
constexpr int kLeft = 4;
constexpr int kRight = 0;

// The mask with a frame of background one pixel wide, as labels: 0 for
// background, 1 for foreground not yet on a border, then the number of the
// border a pixel lies on (negative when its right neighbour is background
// that the tracing looked at). Border numbers start at 2; 1 is the frame.
class BorderFollower {
 public:
  BorderFollower(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                 std::uint8_t threshold)
      : stride_(std::ptrdiff_t(width) + 2), labels_(std::size_t(stride_) * (std::size_t(height) + 2), 0) {
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        labels_[index(x + 1, y + 1)] = pixels[std::size_t(y) * width + x] > threshold ? 1 : 0;
    for (std::size_t s = 0; s < kSteps.size(); ++s) offsets_[s] = kSteps[s].y * stride_ + kSteps[s].x;
  }

  std::vector<MaskContour> scan(std::uint32_t width, std::uint32_t height) {
    std::vector<MaskContour> contours;
    for (std::uint32_t y = 1; y <= height; ++y) {
      std::int32_t last_border = 1;  // the frame
      for (std::uint32_t x = 1; x <= width; ++x) {
        const std::size_t at = index(x, y);
        const std::int32_t f = labels_[at];
        if (f == 0) continue;
        std::optional<BorderKind> kind;
        if (f == 1 && labels_[at - 1] == 0) {
          kind = BorderKind::outer;
        } else if (f >= 1 && labels_[at + 1] == 0) {
          kind = BorderKind::hole;
          if (f > 1) last_border = f;
        }
        if (kind) {
          const std::int32_t number = std::int32_t(contours.size()) + 2;
          MaskContour contour;
          contour.kind = *kind;
          contour.parent = parent_of(contours, *kind, last_border);
          contour.points = follow(at, *kind == BorderKind::outer ? kLeft : kRight, number, x, y);
          contours.push_back(std::move(contour));
        }
        const std::int32_t now = labels_[at];
        if (now != 1) last_border = std::abs(now);
      }
    }
    return contours;
  }

 private:
  std::size_t index(std::uint32_t x, std::uint32_t y) const { return std::size_t(y) * std::size_t(stride_) + x; }

  // A border of the same kind as the last one met shares its parent; of the
  // other kind, the last one met is its parent. The frame counts as a hole
  // without parent.
  static std::optional<std::size_t> parent_of(const std::vector<MaskContour>& contours, BorderKind kind,
                                              std::int32_t last_border) {
    if (last_border < 2) return std::nullopt;
    const std::size_t last = std::size_t(last_border) - 2;
    if (contours[last].kind == kind) return contours[last].parent;
    return last;
  }

  // Follows the border through `start` (padded coordinates x, y); `from` is
  // the direction of the background neighbour that made it a border start.
  std::vector<ContourPoint> follow(std::size_t start, int from, std::int32_t number, std::uint32_t x,
                                   std::uint32_t y) {
    std::vector<ContourPoint> points;
    ContourPoint at{std::int32_t(x) - 1, std::int32_t(y) - 1};
    // Clockwise from `from` to the first foreground neighbour.
    int s = from;
    do {
      s = (s - 1) & 7;
    } while (labels_[neighbour(start, s)] == 0 && s != from);
    if (s == from) {  // a lone pixel
      labels_[start] = -number;
      points.push_back(at);
      return points;
    }
    const std::size_t second_last = neighbour(start, s);  // the last pixel before the border closes
    std::size_t current = start;
    for (;;) {
      // Counter-clockwise from the pixel we came from to the next foreground one.
      const int came_from = s;
      std::size_t next = current;
      do {
        ++s;
        next = neighbour(current, s & 7);
      } while (labels_[next] == 0);
      s &= 7;
      // The right neighbour was examined and found background when the
      // sweep passed direction 0 before stopping.
      if (unsigned(s - 1) < unsigned(came_from))
        labels_[current] = -number;
      else if (labels_[current] == 1)
        labels_[current] = number;
      points.push_back(at);
      if (next == start && current == second_last) break;
      at.x += kSteps[std::size_t(s)].x;
      at.y += kSteps[std::size_t(s)].y;
      current = next;
      s = (s + 4) & 7;
    }
    return points;
  }

  std::size_t neighbour(std::size_t at, int direction) const {
    return std::size_t(std::ptrdiff_t(at) + offsets_[std::size_t(direction)]);
  }

  std::ptrdiff_t stride_;
  std::vector<std::int32_t> labels_;
  std::array<std::ptrdiff_t, 8> offsets_{};
};

// True when `indices` maps an axis of `target` pixels onto all `source`
// pixels in order, each source pixel repeated one or more times.
bool enlarges_axis(std::span<const std::uint32_t> indices, std::uint32_t source) {
  if (indices.empty() || indices.front() != 0 || indices.back() + 1 != source) return false;
  for (std::size_t i = 1; i < indices.size(); ++i)
    if (indices[i] - indices[i - 1] > 1) return false;
  return true;
}

// Border following on an enlarged mask read through index lists. Without
// labels: the points of one border depend only on which pixels are
// foreground, and the caller knows where each outer border starts.
class EnlargedBorderFollower {
 public:
  EnlargedBorderFollower(std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                         std::uint8_t threshold, std::span<const std::uint32_t> columns,
                         std::span<const std::uint32_t> rows)
      : stride_(std::size_t(width) + 2),
        foreground_(stride_ * (std::size_t(height) + 2), 0),
        columns_(columns.size() + 2),
        rows_(rows.size() + 2) {
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x)
        foreground_[(std::size_t(y) + 1) * stride_ + x + 1] = pixels[std::size_t(y) * width + x] > threshold;
    // Padded on both sides with the mask's own frame of background.
    for (std::size_t x = 0; x < columns.size(); ++x) columns_[x + 1] = std::size_t(columns[x]) + 1;
    columns_.back() = std::size_t(width) + 1;
    for (std::size_t y = 0; y < rows.size(); ++y) rows_[y + 1] = (std::size_t(rows[y]) + 1) * stride_;
    rows_.back() = (std::size_t(height) + 1) * stride_;
  }

  // The outer border whose first pixel is (x, y) in the enlarged image.
  std::vector<ContourPoint> follow_outer(std::int32_t x, std::int32_t y) const {
    std::vector<ContourPoint> points;
    const ContourPoint start{x + 1, y + 1};  // padded
    int s = kLeft;
    do {
      s = (s - 1) & 7;
    } while (!foreground(step(start, s)) && s != kLeft);
    if (s == kLeft) {
      points.push_back({x, y});
      return points;
    }
    const ContourPoint second_last = step(start, s);
    ContourPoint current = start;
    for (;;) {
      ContourPoint next = current;
      do {
        ++s;
        next = step(current, s & 7);
      } while (!foreground(next));
      s &= 7;
      points.push_back({current.x - 1, current.y - 1});
      if (next == start && current == second_last) break;
      current = next;
      s = (s + 4) & 7;
    }
    return points;
  }

 private:
  static ContourPoint step(ContourPoint p, int direction) {
    return {p.x + kSteps[std::size_t(direction)].x, p.y + kSteps[std::size_t(direction)].y};
  }
  bool foreground(ContourPoint p) const {
    return foreground_[rows_[std::size_t(p.y)] + columns_[std::size_t(p.x)]] != 0;
  }

  std::size_t stride_;
  std::vector<std::uint8_t> foreground_;
  std::vector<std::size_t> columns_, rows_;
};

// The first index of each value in a list that enlarges an axis.
std::vector<std::int32_t> first_index_of_each(std::span<const std::uint32_t> indices, std::uint32_t source) {
  std::vector<std::int32_t> first(source, -1);
  for (std::size_t i = 0; i < indices.size(); ++i)
    if (first[indices[i]] < 0) first[indices[i]] = std::int32_t(i);
  return first;
}

}  // namespace

std::optional<std::vector<std::vector<ContourPoint>>> find_enlarged_outer_borders(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::uint8_t threshold,
    std::span<const std::uint32_t> columns, std::span<const std::uint32_t> rows) {
  if (width == 0 || height == 0 || pixels.size() < std::size_t(width) * height) return std::nullopt;
  if (!enlarges_axis(columns, width) || !enlarges_axis(rows, height)) return std::nullopt;
  // An enlargement keeps 8-connected parts apart and joined alike, and the
  // raster order of their first pixels: each part's outer border in the
  // enlarged image starts at the first copy of its first pixel in the mask.
  const std::vector<std::int32_t> first_x = first_index_of_each(columns, width), first_y = first_index_of_each(rows, height);
  const EnlargedBorderFollower follower(pixels, width, height, threshold, columns, rows);
  std::vector<std::vector<ContourPoint>> borders;
  for (const MaskContour& contour : find_mask_contours(pixels, width, height, threshold)) {
    if (contour.kind != BorderKind::outer) continue;
    const ContourPoint first = contour.points.front();
    borders.push_back(follower.follow_outer(first_x[std::size_t(first.x)], first_y[std::size_t(first.y)]));
  }
  return borders;
}

std::vector<MaskContour> find_mask_contours(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                            std::uint32_t height, std::uint8_t threshold) {
  if (width == 0 || height == 0 || pixels.size() < std::size_t(width) * height) return {};
  BorderFollower follower(pixels, width, height, threshold);
  return follower.scan(width, height);
}

std::vector<MaskContour> find_mask_contours(const Image& mask, std::uint8_t threshold) {
  if (mask.format == PixelFormat::gray8) return find_mask_contours(mask.pixels, mask.width, mask.height, threshold);
  const std::size_t channels = mask.channels();
  std::vector<std::uint8_t> first(std::size_t(mask.width) * mask.height);
  for (std::size_t i = 0; i < first.size() && i * channels < mask.pixels.size(); ++i)
    first[i] = mask.pixels[i * channels];
  return find_mask_contours(first, mask.width, mask.height, threshold);
}

}  // namespace velumi::ml
