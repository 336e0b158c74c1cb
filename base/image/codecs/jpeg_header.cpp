#include "base/image/codecs/codecs.h"

#include <cstring>

#include "base/image/byte_order.h"

namespace velumi::image::codecs {
namespace {

bool is_sof(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}
bool is_standalone(std::uint8_t marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8);
}

}  // namespace

Result<ImageHeader> read_jpeg_header(Bytes b) {
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return fail("JPEG header is invalid: expected a marker at byte {}", i);
    const std::uint8_t marker = b[i + 1];
    if (marker == 0xFF) { ++i; continue; }  // fill byte
    if (is_standalone(marker)) { i += 2; continue; }
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image or scan before any frame header
    if (is_sof(marker)) {
      if (i + 10 > b.size()) break;
      const std::uint32_t height = bytes::be16(&b[i + 5]), width = bytes::be16(&b[i + 7]);
      const unsigned components = b[i + 9];
      return ImageHeader{width, height, components == 1 ? 1u : 3u};
    }
    i += 2 + bytes::be16(&b[i + 2]);
  }
  return fail("JPEG header is truncated: no frame header");
}

bool jpeg_is_truncated(Bytes b) {
  // Walk the segments; inside entropy-coded data only stuffed zero bytes,
  // restart markers and fill bytes may follow 0xFF. Progressive files carry
  // several scans with tables between them.
  std::size_t i = 2;
  bool in_scan = false;
  while (i + 1 < b.size()) {
    if (in_scan) {
      // Entropy-coded bytes up to the next 0xFF need no look.
      const void* ff = std::memchr(b.data() + i, 0xFF, b.size() - i);
      if (ff == nullptr) return true;
      i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - b.data());
      if (i + 1 >= b.size()) return true;
      const std::uint8_t next = b[i + 1];
      if (next == 0x00 || next == 0xFF || (next >= 0xD0 && next <= 0xD7)) { i += (next == 0xFF ? 1 : 2); continue; }
      in_scan = false;
      continue;
    }
    if (b[i] != 0xFF) return true;
    const std::uint8_t marker = b[i + 1];
    if (marker == 0xFF) { ++i; continue; }
    if (marker == 0xD9) return false;
    if (is_standalone(marker)) { i += 2; continue; }
    if (i + 4 > b.size()) return true;
    const std::size_t length = bytes::be16(&b[i + 2]);
    if (length < 2) return true;
    i += 2 + length;
    if (marker == 0xDA) in_scan = true;
  }
  return true;
}

}  // namespace velumi::image::codecs
