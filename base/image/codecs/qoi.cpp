#include "base/image/codecs/codecs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

#include "base/image/byte_order.h"

namespace velumi::image::codecs {

// "qoif", width and height (big-endian 32-bit), channels (3 or 4),
// colour space.
Result<ImageHeader> read_qoi_header(Bytes b) {
  if (b.size() < 14) return fail("QOI header is truncated");
  const unsigned channels = b[12];
  if (channels != 3 && channels != 4) return fail("QOI header is invalid: {} channels", channels);
  return ImageHeader{bytes::be32(&b[4]), bytes::be32(&b[8]), channels};
}

Result<DecodedImage> decode_qoi(Bytes b, std::uint64_t) {
  const ImageHeader h = VELUMI_TRY_VALUE(read_qoi_header(b));
  // qoi.h decodes to the end of its buffer and trusts the chunks to cover
  // the image; it stops at the buffer's end and leaves the rest of the
  // pixels as the last one it read, so a short file is refused here: at
  // least one byte per chunk and the 8-byte end marker must be present.
  if (b.size() < 14 + 8 + 1) return fail("QOI data is truncated");
  if (b.size() > static_cast<std::size_t>(INT32_MAX)) return fail("QOI file is too large");
  static constexpr std::uint8_t kEnd[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b.data() + b.size() - 8, kEnd, 8) != 0) return fail("QOI data is truncated");
  qoi_desc desc;
  const std::unique_ptr<void, decltype(&std::free)> pixels(
      qoi_decode(b.data(), static_cast<int>(b.size()), &desc, static_cast<int>(h.bytes_per_pixel)), &std::free);
  if (!pixels) return fail("QOI data is damaged");
  DecodedImage image{desc.width, desc.height, h.bytes_per_pixel == 4 ? kRgba8 : kRgb8, {}};
  const auto* first = static_cast<const std::uint8_t*>(pixels.get());
  image.pixels.assign(first, first + h.decoded_bytes());
  return image;
}

}  // namespace velumi::image::codecs
