/*
 * Turns the bytes of an image file into pixels by detecting the format, reading the header,
 * checking the announced size against the limit and then handing the bytes to that format's codec.
 * One route keeps the codec's native layout, the other ends in 8-bit RGBA and checks the limit
 * with at least four bytes per pixel. No state is kept between calls, so each entry point detects
 * the format and reads the header afresh.
 */
#include "base/image/decode.h"

#include <algorithm>

#include "base/image/codecs/codecs.h"
#include "base/image/image_format.h"

namespace velumi::image {
namespace {

// AVIF is refused with its own message; an unknown format leaves the switch for the general one.
// Both entry points that decode pass through here first, so these are the messages a caller sees.
Result<ImageHeader> read_header(ImageFormat format, std::span<const std::uint8_t> bytes) {
  switch (format) {
    case ImageFormat::png: return codecs::read_png_header(bytes);
    case ImageFormat::jpeg: return codecs::read_jpeg_header(bytes);
    case ImageFormat::gif: return codecs::read_gif_header(bytes);
    case ImageFormat::webp: return codecs::read_webp_header(bytes);
    case ImageFormat::tiff: return codecs::read_tiff_header(bytes);
    case ImageFormat::bmp: return codecs::read_bmp_header(bytes);
    case ImageFormat::ico: return codecs::read_ico_header(bytes);
    case ImageFormat::hdr: return codecs::read_hdr_header(bytes);
    case ImageFormat::exr: return codecs::read_exr_header(bytes);
    case ImageFormat::qoi: return codecs::read_qoi_header(bytes);
    case ImageFormat::pnm: return codecs::read_pnm_header(bytes);
    case ImageFormat::farbfeld: return codecs::read_farbfeld_header(bytes);
    case ImageFormat::dds: return codecs::read_dds_header(bytes);
    case ImageFormat::avif: return fail("AVIF images are not supported");
    case ImageFormat::unknown: break;
  }
  return fail("unrecognised image format");
}

// Expects that the header was already read and its size checked. AVIF can share the general error
// here because read_header has refused it by then.
Result<DecodedImage> decode_pixels(ImageFormat format, std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  switch (format) {
    case ImageFormat::png: return codecs::decode_png(bytes, limit, codecs::DecodeTarget::native);
    case ImageFormat::jpeg: return codecs::decode_jpeg(bytes, limit, codecs::DecodeTarget::native);
    case ImageFormat::bmp: return codecs::decode_with_opencv(bytes, format_name(format), limit);
    case ImageFormat::tiff: return codecs::decode_tiff(bytes, limit);
    case ImageFormat::hdr: return codecs::decode_hdr(bytes, limit);
    case ImageFormat::gif: return codecs::decode_gif(bytes, limit);
    case ImageFormat::webp: return codecs::decode_webp(bytes, limit);
    case ImageFormat::ico: return codecs::decode_ico(bytes, limit);
    case ImageFormat::exr: return codecs::decode_exr(bytes, limit);
    case ImageFormat::qoi: return codecs::decode_qoi(bytes, limit);
    case ImageFormat::pnm: return codecs::decode_pnm(bytes, limit);
    case ImageFormat::farbfeld: return codecs::decode_farbfeld(bytes, limit);
    case ImageFormat::dds: return codecs::decode_dds(bytes, limit);
    case ImageFormat::avif:
    case ImageFormat::unknown: break;
  }
  return fail("unrecognised image format");
}

}  // namespace

Result<ImageHeader> read_image_header(std::span<const std::uint8_t> bytes, std::uint64_t limit_bytes) {
  const ImageFormat format = detect_format(bytes);
  const ImageHeader header = VELUMI_TRY_VALUE(read_header(format, bytes));
  // Counts the bytes per pixel given by the header, so a grey file may pass here and still be
  // refused by the RGBA route.
  VELUMI_TRY(codecs::check_size(format_name(format), header, limit_bytes));
  return header;
}

Result<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t limit_bytes) {
  // The size is checked against the limit before any decoder runs, so a
  // small file that announces a huge image costs nothing.
  VELUMI_TRY(read_image_header(bytes, limit_bytes));
  return decode_pixels(detect_format(bytes), bytes, limit_bytes);
}

namespace {

// JPEG and PNG decode straight into the RGBA buffer.
bool decodes_straight_to_rgba8(ImageFormat format) { return format == ImageFormat::png || format == ImageFormat::jpeg; }

// The larger of the two layouts is measured. At 1000 × 1000, a file with 1 byte per pixel counts
// as 4,000,000 bytes, one with 8 bytes per pixel as 8,000,000.
Result<ImageHeader> read_rgba8_header(ImageFormat format, std::span<const std::uint8_t> bytes,
                                      std::uint64_t limit_bytes) {
  const ImageHeader header = VELUMI_TRY_VALUE(read_header(format, bytes));
  // Counted as RGBA: that is what the decode allocates.
  VELUMI_TRY(codecs::check_size(format_name(format), header.width, header.height,
                                std::max(header.bytes_per_pixel, 4u), limit_bytes));
  return header;
}

}  // namespace

// The limit is applied to one layout, not to the sum, so the result can be larger than
// limit_bytes. For a file that decodes to RGBA8 by itself the sum is an upper bound, as no second
// buffer is made.
Result<std::uint64_t> rgba8_decode_bytes(std::span<const std::uint8_t> bytes, std::uint64_t limit_bytes) {
  const ImageFormat format = detect_format(bytes);
  const ImageHeader header = VELUMI_TRY_VALUE(read_rgba8_header(format, bytes, limit_bytes));
  // Widened before multiplying: 65536 × 65536 would wrap to 0 in 32 bits.
  const std::uint64_t rgba = std::uint64_t{header.width} * header.height * 4;
  return decodes_straight_to_rgba8(format) ? rgba : rgba + header.decoded_bytes();
}

Result<DecodedImage> decode_image_rgba8(std::span<const std::uint8_t> bytes, std::uint64_t limit_bytes) {
  const ImageFormat format = detect_format(bytes);
  // The header itself is not needed; the call is made for its refusals.
  VELUMI_TRY(read_rgba8_header(format, bytes, limit_bytes));
  switch (format) {
    case ImageFormat::png: return codecs::decode_png(bytes, limit_bytes, codecs::DecodeTarget::rgba8);
    case ImageFormat::jpeg: return codecs::decode_jpeg(bytes, limit_bytes, codecs::DecodeTarget::rgba8);
    default: break;
  }
  DecodedImage decoded = VELUMI_TRY_VALUE(decode_pixels(format, bytes, limit_bytes));
  // to_rgba8 would hand back a second copy of an image already in this format.
  if (decoded.format == kRgba8) return decoded;
  return to_rgba8(decoded);
}

}  // namespace velumi::image
