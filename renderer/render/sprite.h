#pragma once

#include <cstdint>
#include <vector>

namespace velumi::renderer {

// The image of one text block: RGBA, 8 bits a channel, straight (not premultiplied) alpha.
struct Sprite {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  std::uint8_t alpha(std::uint32_t x, std::uint32_t y) const { return rgba[(std::size_t{y} * width + x) * 4 + 3]; }
};

// A sprite with the page position of its top-left corner.
struct PlacedSprite {
  Sprite sprite;
  float x = 0;
  float y = 0;
};

}  // namespace velumi::renderer
