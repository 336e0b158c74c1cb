#pragma once
// How large a sprite's supersampled drawing surface may be.
//
// A huge font size in a small box lays out to a sprite many times the page:
// drawn as asked it took minutes and gigabytes. The surface is bounded (by
// pixel count, by the longest side the page allows, by the drawing
// library's side limit); a sprite that would exceed the bound is drawn with
// the smallest supersampling factor and, if still too large, scaled down as
// a whole to the largest size that fits.

#include <cstdint>

namespace velumi::renderer {

// 64 MP: a surface of 256 MB.
inline constexpr std::uint64_t kMaxRenderSurfacePixels = std::uint64_t{64} << 20;
// Cairo's largest image surface side.
inline constexpr std::uint64_t kMaxRenderSurfaceSide = 32767;

struct SurfaceFit {
  std::uint32_t width = 0;   // the sprite, output pixels
  std::uint32_t height = 0;
  std::uint32_t factor = 2;  // supersampling
  double scale = 1;          // of the whole drawing; 1 when it fits as asked
  bool operator==(const SurfaceFit&) const = default;
};

// The sprite size and factor for a drawing of `width` × `height` output
// pixels (`pixel_width` × `pixel_height` once rounded up, each at least 1)
// at supersampling `factor`, so that the surface has no side above
// `max_side` and at most `max_pixels` pixels (`max_side` at least 2).
SurfaceFit fit_render_surface(double width, double height, std::uint32_t pixel_width, std::uint32_t pixel_height,
                              std::uint32_t factor, std::uint64_t max_side, std::uint64_t max_pixels);

}  // namespace velumi::renderer
