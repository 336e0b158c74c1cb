#pragma once
// A square RGBA image of xorshift noise: pixels that do not repeat, as a
// page's do not, and that no codec compresses.
#include <cstdint>

#include "base/image/decoded_image.h"

namespace velumi::bench {

inline image::DecodedImage noise_image(std::uint32_t side) {
  image::DecodedImage picture;
  picture.width = side;
  picture.height = side;
  picture.pixels.resize(std::size_t{side} * side * 4);
  std::uint32_t noise = 0x9e3779b9u;
  for (auto& byte : picture.pixels) {
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    byte = static_cast<std::uint8_t>(noise);
  }
  return picture;
}

}  // namespace velumi::bench
