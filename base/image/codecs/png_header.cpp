#include "base/image/codecs/codecs.h"

#include "base/image/byte_order.h"

namespace velumi::image::codecs {

Result<ImageHeader> read_png_header(Bytes b) {
  // Signature, then the IHDR chunk: length, type, width, height, bit depth,
  // colour type.
  if (b.size() < 33) return fail("PNG header is truncated");
  if (!bytes::starts_with(b, "IHDR", 12)) return fail("PNG header is invalid: the first chunk is not IHDR");
  ImageHeader h{bytes::be32(&b[16]), bytes::be32(&b[20]), 4};
  const unsigned depth_bytes = b[24] > 8 ? 2 : 1;
  switch (b[25]) {
    case 0: h.bytes_per_pixel = depth_bytes; break;       // grey
    case 2: h.bytes_per_pixel = 3 * depth_bytes; break;   // RGB
    default: h.bytes_per_pixel = 4 * depth_bytes; break;  // palette (maybe with alpha), grey+alpha, RGBA
  }
  return h;
}

}  // namespace velumi::image::codecs
