/*
 * Decodes the best image of an ICO file. One function picks the directory entry, and both the
 * header reader and the decoder call it, so the size reported belongs to the image that is
 * decoded. An entry holding a PNG goes to the PNG functions; any other is read as an uncompressed
 * bitmap. For bitmaps the colour rows are converted to RGBA first, and then the alpha is settled
 * from the alpha channel, the mask, or neither.
 */
#include "base/image/codecs/codecs.h"

#include <cstdlib>

#include "base/image/byte_order.h"

namespace velumi::image::codecs {
namespace {

// A directory of entries (16 bytes each after the 6-byte header), each
// pointing at a PNG file or at a DIB without its file header whose height
// counts the colour rows and the 1-bit transparency mask rows together.
struct IcoEntry {
  // A view into the file's bytes, not a copy, so the file must outlive the entry.
  Bytes data;
  bool png = false;
};

Result<IcoEntry> pick_entry(Bytes b) {
  if (b.size() < 6) return fail("ICO header is truncated");
  const std::size_t count = bytes::le16(&b[4]);
  if (count == 0) return fail("ICO file holds no image");
  if (b.size() < 6 + 16 * count) return fail("ICO header is truncated");
  // The largest entry, then the deepest.
  std::size_t best = 0;
  std::uint64_t best_key = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &b[6 + 16 * i];
    // A size byte of 0 means 256, which does not fit in the byte.
    const std::uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    // The area sits above the 16 bits of depth, so depth decides only between equal areas: 32x32
    // at 32 bits beats 32x32 at 8, but loses to 48x48 at 8. On a full tie the earlier entry stays.
    const std::uint64_t key = (w * h) << 16 | bytes::le16(e + 6);
    if (key > best_key) best_key = key, best = i;
  }
  const std::uint8_t* e = &b[6 + 16 * best];
  const std::uint32_t size = bytes::le32(e + 8), offset = bytes::le32(e + 12);
  // The offset is checked first so that the subtraction cannot wrap.
  if (offset > b.size() || size > b.size() - offset) return fail("ICO data is truncated");
  const Bytes data = b.subspan(offset, size);
  return IcoEntry{data, bytes::starts_with(data, "\x89PNG\r\n\x1a\n")};
}

struct DibHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // of the colour rows
  bool top_down = false;
  unsigned bits = 0;
  std::uint32_t header_size = 0;
  std::uint32_t colours_used = 0;
};

// Reads the bitmap's header and accepts uncompressed images of the depths decode_dib can unpack. A
// negative height marks rows stored top to bottom.
Result<DibHeader> read_dib(Bytes d) {
  if (d.size() < 40) return fail("ICO header is truncated");
  DibHeader h;
  h.header_size = bytes::le32(&d[0]);
  const auto w = static_cast<std::int32_t>(bytes::le32(&d[4])), h2 = static_cast<std::int32_t>(bytes::le32(&d[8]));
  // INT32_MIN has no positive counterpart in 32 bits, so it must be refused before std::abs below.
  if (h.header_size < 40 || w <= 0 || h2 == 0 || h2 == INT32_MIN)
    return fail("ICO header is invalid: bitmap of {}x{}", w, h2);
  h.width = static_cast<std::uint32_t>(w);
  h.top_down = h2 < 0;
  // The stored height includes the mask rows: 64 means an image of 32 rows.
  h.height = static_cast<std::uint32_t>(std::abs(h2)) / 2;
  h.bits = bytes::le16(&d[14]);
  const std::uint32_t compression = bytes::le32(&d[16]);
  h.colours_used = bytes::le32(&d[32]);
  if (compression != 0) return fail("ICO bitmap compression {} is not supported", compression);
  if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 24 && h.bits != 32)
    return fail("ICO bitmap of {} bits per pixel is not supported", h.bits);
  return h;
}

Result<DecodedImage> decode_dib(Bytes d) {
  const DibHeader h = VELUMI_TRY_VALUE(read_dib(d));
  std::size_t at = h.header_size;
  std::size_t palette_size = 0;
  // A colour count of 0 means the full table, for example 16 entries at 4 bits. Deeper bitmaps are
  // read as having no table.
  if (h.bits <= 8) palette_size = h.colours_used ? h.colours_used : (1u << h.bits);
  if (palette_size > 256 || d.size() < at || (d.size() - at) / 4 < palette_size) return fail("ICO data is truncated");
  const std::uint8_t* palette = d.data() + at;
  at += 4 * palette_size;

  // Rows are padded to a multiple of 4 bytes: 17 pixels at 4 bits are 68 bits, stored in 12 bytes;
  // their mask row takes 4.
  const std::size_t stride = (std::size_t{h.width} * h.bits + 31) / 32 * 4;
  const std::size_t mask_stride = (std::size_t{h.width} + 31) / 32 * 4;
  // Dividing what is left by the stride avoids a product of stride and height that might overflow.
  if ((d.size() - at) / stride < h.height) return fail("ICO data is truncated");
  const std::uint8_t* colour = d.data() + at;
  at += stride * h.height;
  // Icons with an alpha channel may omit the mask.
  const bool has_mask = (d.size() - at) / mask_stride >= h.height;
  if (!has_mask && h.bits != 32) return fail("ICO data is truncated");
  const std::uint8_t* mask = d.data() + at;

  DecodedImage image{h.width, h.height, kRgba8, std::vector<std::uint8_t>(std::size_t{h.width} * h.height * 4)};
  bool any_alpha = false;
  for (std::uint32_t row = 0; row < h.height; ++row) {
    const std::uint32_t y = h.top_down ? row : h.height - 1 - row;
    const std::uint8_t* src = colour + row * stride;
    for (std::uint32_t x = 0; x < h.width; ++x) {
      std::uint8_t* out = image.pixels.data() + (std::size_t{y} * h.width + x) * 4;
      if (h.bits >= 24) {
        const std::uint8_t* p = src + x * (h.bits / 8);
        // The file stores blue, green, red; the output wants red first. The palette entries below
        // have the same order.
        out[0] = p[2], out[1] = p[1], out[2] = p[0];
        out[3] = h.bits == 32 ? p[3] : 255;
        any_alpha |= h.bits == 32 && p[3] != 0;
      } else {
        const std::size_t bit = std::size_t{x} * h.bits;
        // Pixels are packed from the high bits down. At 4 bits, x = 3 starts at bit 12, which is
        // the low half of the row's second byte.
        const unsigned index = (src[bit / 8] >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
        // An index past the palette leaves the pixel black, since the buffer starts zeroed.
        if (index < palette_size) {
          const std::uint8_t* c = palette + 4 * index;
          out[0] = c[2], out[1] = c[1], out[2] = c[0];
        }
        out[3] = 255;
      }
    }
  }
  // Without an alpha channel (or with one left all zero) the mask decides:
  // a set bit is transparent.
  if (has_mask && !(h.bits == 32 && any_alpha)) {
    // The mask rows run in the same direction as the colour rows, so `y` is computed the same way.
    for (std::uint32_t row = 0; row < h.height; ++row) {
      const std::uint32_t y = h.top_down ? row : h.height - 1 - row;
      for (std::uint32_t x = 0; x < h.width; ++x) {
        // One bit per pixel, the highest bit leftmost: x = 10 is bit 5 of the row's second byte.
        const bool transparent = (mask[row * mask_stride + x / 8] >> (7 - x % 8)) & 1;
        image.pixels[(std::size_t{y} * h.width + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  } else if (!has_mask && !any_alpha) {
    // Reached by 32-bit images with no mask and an alpha channel that is all zero; they are made
    // opaque, or nothing of them would be visible.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  }
  return image;
}

}  // namespace

Result<ImageHeader> read_ico_header(Bytes b) {
  // Entry selection and header checks happen here without touching the pixels.
  const IcoEntry entry = VELUMI_TRY_VALUE(pick_entry(b));
  if (entry.png) return read_png_header(entry.data);
  const DibHeader h = VELUMI_TRY_VALUE(read_dib(entry.data));
  return ImageHeader{h.width, h.height, 4};
}

Result<DecodedImage> decode_ico(Bytes b, std::uint64_t limit) {
  const IcoEntry entry = VELUMI_TRY_VALUE(pick_entry(b));
  if (entry.png) return decode_png(entry.data, limit, DecodeTarget::native);
  return decode_dib(entry.data);
}

}  // namespace velumi::image::codecs
