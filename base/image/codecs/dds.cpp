/*
 * Turns the top mip level of a DDS file into 8-bit RGBA, whatever layout the file uses. The pixel
 * format is first reduced to a small description: block-compressed, or plain pixels with one bit
 * mask per channel. The decoder then follows one of two paths, extracting channels pixel by pixel
 * or expanding 4×4 blocks. On both, the data length is checked before the output is allocated.
 */
#include "base/image/codecs/codecs.h"

#include <bit>
#include <cstring>

#include "base/image/byte_order.h"

namespace velumi::image::codecs {
namespace {

// "DDS ", a 124-byte header (height at 12, width at 16, the pixel format at
// 76), an optional 20-byte DX10 header, then the top mip level first.
constexpr std::size_t kHeaderEnd = 128;
constexpr std::uint32_t kAlphaPixels = 0x1, kAlphaOnly = 0x2, kFourCc = 0x4, kRgb = 0x40, kLuminance = 0x20000;

enum class Layout { bc1, bc2, bc3, masks };

struct DdsFormat {
  Layout layout = Layout::masks;
  unsigned bits = 32;
  std::uint32_t masks[4] = {};  // R, G, B, A; R is luminance for grey files
  bool luminance = false;
  std::size_t data_offset = kHeaderEnd;
};

std::uint32_t fourcc(const char (&s)[5]) {
  // Packs the first character into the lowest byte, as le32 does, so the result compares directly
  // with the code read from the header.
  return std::uint32_t(s[0]) | std::uint32_t(s[1]) << 8 | std::uint32_t(s[2]) << 16 | std::uint32_t(s[3]) << 24;
}

// Needs the 128 bytes that read_dds_header checks for; only the DX10 extension is checked here.
Result<DdsFormat> read_format(Bytes b) {
  DdsFormat f;
  const std::uint32_t flags = bytes::le32(&b[80]), code = bytes::le32(&b[84]);
  if (flags & kFourCc) {
    std::uint32_t dxgi = 0;
    if (code == fourcc("DX10")) {
      if (b.size() < kHeaderEnd + 20) return fail("DDS header is truncated");
      dxgi = bytes::le32(&b[kHeaderEnd]);
      // The assignments below that replace the whole description pass this offset on, so pixel
      // data still starts after the extra header.
      f.data_offset = kHeaderEnd + 20;
    }
    // Without a DX10 header dxgi stays 0 and matches none of the ranges, so the four-character
    // code alone decides.
    if (code == fourcc("DXT1") || (dxgi >= 70 && dxgi <= 72)) f.layout = Layout::bc1;
    else if (code == fourcc("DXT2") || code == fourcc("DXT3") || (dxgi >= 73 && dxgi <= 75)) f.layout = Layout::bc2;
    else if (code == fourcc("DXT4") || code == fourcc("DXT5") || (dxgi >= 76 && dxgi <= 78)) f.layout = Layout::bc3;
    else if (dxgi >= 27 && dxgi <= 29) f = {Layout::masks, 32, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, false, f.data_offset};
    else if (dxgi == 87 || dxgi == 91) f = {Layout::masks, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, false, f.data_offset};
    else if (dxgi == 88 || dxgi == 93) f = {Layout::masks, 32, {0xFF0000, 0xFF00, 0xFF, 0}, false, f.data_offset};
    else if (dxgi != 0) return fail("DDS format is not supported: DXGI format {}", dxgi);
    else return fail("DDS format is not supported: four-character code `{:08x}`", code);
    return f;
  }
  if (!(flags & (kRgb | kLuminance | kAlphaOnly))) return fail("DDS format is not supported: pixel format flags {:#x}", flags);
  f.bits = bytes::le32(&b[88]);
  // Whole bytes up to four let a pixel fit in 32 bits and keep the bytes per pixel, a divisor in
  // decode_dds, above zero.
  if (f.bits != 8 && f.bits != 16 && f.bits != 24 && f.bits != 32) return fail("DDS format is not supported: {} bits per pixel", f.bits);
  for (int c = 0; c < 4; ++c) f.masks[c] = bytes::le32(&b[92 + 4 * c]);
  // A zero mask makes scale_masked return its fallback, so files without alpha come out opaque and
  // alpha-only files black.
  if (!(flags & (kAlphaPixels | kAlphaOnly))) f.masks[3] = 0;
  if (flags & kAlphaOnly) f.masks[0] = f.masks[1] = f.masks[2] = 0;
  f.luminance = (flags & kLuminance) != 0;
  return f;
}

// Rescales a channel of any width to 0..255, rounding to nearest. With a 5-bit mask, 16 becomes
// (16 * 255 + 15) / 31 = 132.
std::uint8_t scale_masked(std::uint32_t pixel, std::uint32_t mask, std::uint8_t absent) {
  if (mask == 0) return absent;
  const std::uint32_t value = (pixel & mask) >> std::countr_zero(mask);
  const std::uint64_t max = (std::uint64_t{1} << std::popcount(mask)) - 1;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

void expand565(std::uint16_t c, std::uint8_t out[3]) {
  const unsigned r = c >> 11, g = (c >> 5) & 63, b = c & 31;
  // Repeating the top bits in the low ones makes full scale reach 255: 31 gives 248 | 7, and 16
  // gives 128 | 4 = 132.
  out[0] = static_cast<std::uint8_t>(r << 3 | r >> 2);
  out[1] = static_cast<std::uint8_t>(g << 2 | g >> 4);
  out[2] = static_cast<std::uint8_t>(b << 3 | b >> 2);
}

// One 4×4 colour block (8 bytes) into `block` (16 RGBA pixels). Only BC1
// uses the three-colour mode with transparent black.
void decode_colour_block(const std::uint8_t* p, bool bc1, std::uint8_t block[16][4]) {
  const std::uint16_t c0 = bytes::le16(p), c1 = bytes::le16(p + 2);
  std::uint8_t palette[4][4] = {};
  expand565(c0, palette[0]);
  expand565(c1, palette[1]);
  palette[0][3] = palette[1][3] = palette[2][3] = palette[3][3] = 255;
  for (int c = 0; c < 3; ++c) {
    // The order of the two raw endpoint values selects the mode, so they are compared before
    // expansion to 8 bits.
    if (c0 > c1 || !bc1) {
      palette[2][c] = static_cast<std::uint8_t>((2 * palette[0][c] + palette[1][c]) / 3);
      palette[3][c] = static_cast<std::uint8_t>((palette[0][c] + 2 * palette[1][c]) / 3);
    } else {
      palette[2][c] = static_cast<std::uint8_t>((palette[0][c] + palette[1][c]) / 2);
      palette[3][c] = 0;
    }
  }
  if (bc1 && c0 <= c1) palette[3][3] = 0;
  const std::uint32_t indices = bytes::le32(p + 4);
  // Two bits per pixel, lowest first, row by row from the top left.
  for (int i = 0; i < 16; ++i) std::memcpy(block[i], palette[(indices >> (2 * i)) & 3], 4);
}

void decode_bc3_alpha(const std::uint8_t* p, std::uint8_t block[16][4]) {
  const unsigned a0 = p[0], a1 = p[1];
  std::uint8_t alpha[8] = {static_cast<std::uint8_t>(a0), static_cast<std::uint8_t>(a1)};
  // The endpoint order picks the ramp: six steps between them, or four plus fixed 0 and 255. With
  // 200 and 60, entry 2 is (6 * 200 + 60) / 7 = 180.
  if (a0 > a1) {
    for (unsigned k = 2; k < 8; ++k) alpha[k] = static_cast<std::uint8_t>(((8 - k) * a0 + (k - 1) * a1) / 7);
  } else {
    for (unsigned k = 2; k < 6; ++k) alpha[k] = static_cast<std::uint8_t>(((6 - k) * a0 + (k - 1) * a1) / 5);
    alpha[6] = 0;
    alpha[7] = 255;
  }
  // Sixteen 3-bit indices fill 48 bits and straddle byte borders, so the six bytes are joined
  // first.
  std::uint64_t indices = 0;
  for (int i = 0; i < 6; ++i) indices |= std::uint64_t{p[2 + i]} << (8 * i);
  for (int i = 0; i < 16; ++i) block[i][3] = alpha[(indices >> (3 * i)) & 7];
}

}  // namespace

Result<ImageHeader> read_dds_header(Bytes b) {
  if (b.size() < kHeaderEnd) return fail("DDS header is truncated");
  return ImageHeader{bytes::le32(&b[16]), bytes::le32(&b[12]), 4};
}

// The limit is unused: the caller must already have checked the size, and width must not be zero
// because the length checks divide by it.
Result<DecodedImage> decode_dds(Bytes b, std::uint64_t) {
  const ImageHeader h = VELUMI_TRY_VALUE(read_dds_header(b));
  const DdsFormat f = VELUMI_TRY_VALUE(read_format(b));
  DecodedImage image{h.width, h.height, kRgba8, {}};
  const Bytes data = b.subspan(f.data_offset);

  if (f.layout == Layout::masks) {
    const std::size_t pixel_bytes = f.bits / 8;
    // Dividing the data size avoids a product of header values that could overflow.
    if (data.size() / pixel_bytes / h.width < h.height) return fail("DDS data is truncated");
    image.pixels.resize(h.decoded_bytes());
    for (std::size_t i = 0, n = std::size_t{h.width} * h.height; i < n; ++i) {
      std::uint32_t pixel = 0;
      for (std::size_t k = 0; k < pixel_bytes; ++k) pixel |= std::uint32_t{data[i * pixel_bytes + k]} << (8 * k);
      std::uint8_t* out = image.pixels.data() + 4 * i;
      out[0] = scale_masked(pixel, f.masks[0], 0);
      // Grey files carry their value in the first mask, so the other two colour masks are ignored.
      out[1] = f.luminance ? out[0] : scale_masked(pixel, f.masks[1], 0);
      out[2] = f.luminance ? out[0] : scale_masked(pixel, f.masks[2], 0);
      out[3] = scale_masked(pixel, f.masks[3], 255);
    }
    return image;
  }

  const std::size_t block_bytes = f.layout == Layout::bc1 ? 8 : 16;
  // Rounds up, as partial blocks are stored whole: a width of 5 takes 2 blocks.
  const std::size_t blocks_x = (std::size_t{h.width} + 3) / 4, blocks_y = (std::size_t{h.height} + 3) / 4;
  if (data.size() / block_bytes / blocks_x < blocks_y) return fail("DDS data is truncated");
  image.pixels.resize(h.decoded_bytes());
  for (std::size_t by = 0; by < blocks_y; ++by)
    for (std::size_t bx = 0; bx < blocks_x; ++bx) {
      const std::uint8_t* p = data.data() + (by * blocks_x + bx) * block_bytes;
      std::uint8_t block[16][4];
      // In 16-byte blocks the colour half comes last. This call also sets every alpha, so the
      // explicit alpha must be written after it.
      decode_colour_block(p + (block_bytes - 8), f.layout == Layout::bc1, block);
      if (f.layout == Layout::bc2) {
        // Four bits per pixel, low nibble first; times 17 maps 15 to 255.
        for (int i = 0; i < 16; ++i) block[i][3] = static_cast<std::uint8_t>(((p[i / 2] >> (4 * (i % 2))) & 15) * 17);
      } else if (f.layout == Layout::bc3) {
        decode_bc3_alpha(p, block);
      }
      for (std::size_t i = 0; i < 16; ++i) {
        const std::size_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
        // Drops the padding pixels of blocks that reach past the right or bottom edge.
        if (x < h.width && y < h.height) std::memcpy(image.pixels.data() + (y * h.width + x) * 4, block[i], 4);
      }
    }
  return image;
}

}  // namespace velumi::image::codecs
