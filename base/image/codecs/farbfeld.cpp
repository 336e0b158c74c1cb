#include "base/image/codecs/codecs.h"

#include "base/image/byte_order.h"

namespace velumi::image::codecs {

// "farbfeld", width and height (big-endian 32-bit), then RGBA with 16-bit
// big-endian channels, rows top to bottom.
Result<ImageHeader> read_farbfeld_header(Bytes b) {
  if (b.size() < 16) return fail("farbfeld header is truncated");
  return ImageHeader{bytes::be32(&b[8]), bytes::be32(&b[12]), 8};
}

Result<DecodedImage> decode_farbfeld(Bytes b, std::uint64_t) {
  const ImageHeader h = VELUMI_TRY_VALUE(read_farbfeld_header(b));
  if (b.size() - 16 < h.decoded_bytes()) return fail("farbfeld data is truncated");
  DecodedImage image{h.width, h.height, {ColorLayout::rgba, ChannelType::u16}, {}};
  image.pixels.resize(h.decoded_bytes());
  auto* out = reinterpret_cast<std::uint16_t*>(image.pixels.data());
  const std::size_t channels = image.pixels.size() / 2;
  for (std::size_t i = 0; i < channels; ++i) out[i] = bytes::be16(&b[16 + 2 * i]);
  return image;
}

}  // namespace velumi::image::codecs
