// Fuzz target: arbitrary bytes through decode_image. It must never crash,
// hang or read outside the input, and whatever decodes must hold exactly the
// pixels its size and format announce and convert to RGBA; the straight RGBA
// decode never takes more than its header reading said it would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/image/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A small limit keeps the fuzzer's memory in check and exercises the
  // limit itself.
  constexpr std::uint64_t kLimit = std::uint64_t{16} << 20;
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto cost = velumi::image::rgba8_decode_bytes(bytes, kLimit)) {
    const auto rgba8 = velumi::image::decode_image_rgba8(bytes, kLimit);
    if (rgba8 && rgba8->pixels.size() > *cost) std::abort();
  }
  const auto decoded = velumi::image::decode_image(bytes, kLimit);
  if (!decoded) return 0;
  const std::uint64_t expected = std::uint64_t{decoded->width} * decoded->height * decoded->format.bytes_per_pixel();
  if (decoded->width == 0 || decoded->height == 0 || decoded->pixels.size() != expected || expected > kLimit)
    std::abort();
  const auto rgba = velumi::image::to_rgba8(*decoded);
  if (rgba.pixels.size() != std::size_t{decoded->width} * decoded->height * 4) std::abort();
  return 0;
}
