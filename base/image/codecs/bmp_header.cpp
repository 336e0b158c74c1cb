#include "base/image/codecs/codecs.h"

#include "base/image/byte_order.h"

namespace velumi::image::codecs {

Result<ImageHeader> read_bmp_header(Bytes b) {
  // File header (14 bytes), then the DIB header, whose size tells its kind:
  // 12 for the OS/2 core header with 16-bit sizes, 40 or more otherwise.
  if (b.size() < 18) return fail("BMP header is truncated");
  const std::uint32_t dib = bytes::le32(&b[14]);
  if (dib == 12) {
    if (b.size() < 26) return fail("BMP header is truncated");
    return ImageHeader{bytes::le16(&b[18]), bytes::le16(&b[20]), 3};
  }
  if (dib < 40) return fail("BMP header is invalid: DIB header of {} bytes", dib);
  if (b.size() < 30) return fail("BMP header is truncated");
  const auto w = static_cast<std::int32_t>(bytes::le32(&b[18]));
  const auto h = static_cast<std::int32_t>(bytes::le32(&b[22]));
  if (w <= 0 || h == 0 || h == INT32_MIN) return fail("BMP header is invalid: size {}x{}", w, h);
  const unsigned bits = bytes::le16(&b[28]);
  return ImageHeader{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h),
                     bits == 32 ? 4u : 3u};
}

}  // namespace velumi::image::codecs
