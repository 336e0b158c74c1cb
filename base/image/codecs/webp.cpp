/*
 * Reads WebP sizes and pixels through libwebp. Both functions parse the header on their own and
 * read the same alpha flag, so the 3 or 4 bytes per pixel reported by the header reader match the
 * layout the decoder fills. The byte limit is not used here: a caller has to check the size before
 * decoding.
 */
#include "base/image/codecs/codecs.h"

#include <webp/decode.h>

namespace velumi::image::codecs {

Result<ImageHeader> read_webp_header(Bytes bytes) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return fail("WebP header is invalid or truncated");
  return ImageHeader{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                     features.has_alpha ? 4u : 3u};
}

Result<DecodedImage> decode_webp(Bytes bytes, std::uint64_t) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return fail("WebP header is invalid or truncated");
  const bool alpha = features.has_alpha != 0;
  DecodedImage image{static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                     alpha ? kRgba8 : kRgb8, {}};
  image.pixels.resize(image.row_bytes() * image.height);
  const int stride = static_cast<int>(image.row_bytes());
  // Both calls write into the buffer sized above and return null on failure. Rows are packed: 5
  // RGB pixels give a stride of 15.
  const auto* ok = alpha ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), stride)
                         : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), stride);
  if (ok == nullptr) return fail("WebP data is damaged or truncated");
  return image;
}

}  // namespace velumi::image::codecs
