#include "base/image/codecs/codecs.h"

#include <algorithm>

#include "base/image/byte_order.h"

namespace velumi::image::codecs {

Result<ImageHeader> read_tiff_header(Bytes b) {
  // The first image file directory holds the size of the image OpenCV
  // decodes. Classic TIFF has 12-byte entries and 32-bit offsets, BigTIFF
  // 20-byte entries and 64-bit offsets.
  const bool little = b[0] == 'I';
  const bool big_tiff = (little ? bytes::le16(&b[2]) : bytes::be16(&b[2])) == 43;
  auto u16 = [&](std::size_t at) { return little ? bytes::le16(&b[at]) : bytes::be16(&b[at]); };
  auto u32 = [&](std::size_t at) { return little ? bytes::le32(&b[at]) : bytes::be32(&b[at]); };
  auto u64 = [&](std::size_t at) { return little ? bytes::le64(&b[at]) : bytes::be64(&b[at]); };

  const std::size_t header_size = big_tiff ? 16 : 8;
  if (b.size() < header_size) return fail("TIFF header is truncated");
  const std::uint64_t ifd = big_tiff ? u64(8) : u32(4);
  const std::size_t count_size = big_tiff ? 8 : 2, entry_size = big_tiff ? 20 : 12;
  if (ifd < header_size || ifd > b.size() || b.size() - ifd < count_size) return fail("TIFF header is truncated");
  const std::uint64_t count = big_tiff ? u64(ifd) : u16(ifd);
  if (count > (b.size() - ifd - count_size) / entry_size) return fail("TIFF header is truncated");

  std::uint32_t width = 0, height = 0, samples = 1, bits = 1, photometric = 1;
  for (std::uint64_t n = 0; n < count; ++n) {
    const std::size_t e = ifd + count_size + n * entry_size;
    const std::uint16_t tag = u16(e), type = u16(e + 2);
    const std::size_t value_at = e + (big_tiff ? 12 : 8);
    // SHORT or LONG values sit in the entry itself; for bits per sample with
    // several values the first (inline when it fits) is enough.
    std::uint32_t value = type == 3 ? u16(value_at) : u32(value_at);
    if (tag == 258 && type == 3 && !big_tiff && u32(e + 4) > 2) {
      const std::uint32_t at = u32(value_at);
      value = std::size_t{at} + 2 <= b.size() ? u16(at) : 8;
    }
    switch (tag) {
      case 256: width = value; break;
      case 257: height = value; break;
      case 258: bits = value; break;
      case 262: photometric = value; break;
      case 277: samples = value; break;
      default: break;
    }
  }
  const unsigned bytes_per_sample = bits > 16 ? 4 : bits > 8 ? 2 : 1;
  unsigned channels = std::clamp<std::uint32_t>(samples, 1, 4);
  if (photometric == 3 || channels == 2) channels = 4;  // palettes and grey+alpha come out in colour
  return ImageHeader{width, height, channels * bytes_per_sample};
}

}  // namespace velumi::image::codecs
