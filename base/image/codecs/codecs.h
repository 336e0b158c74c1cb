#pragma once
// The per-format readers behind `decode_image`. Each format has a header
// reader, which learns the size from the first bytes without allocating
// pixels, and a decoder, which `decode_image` calls only after the size has
// passed the decode limit. Decoders still check every length they read:
// headers can lie about the data that follows.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error/error.h"
#include "base/image/decoded_image.h"

namespace velumi::image::codecs {

using Bytes = std::span<const std::uint8_t>;

// What a header says about the decoded image.
struct ImageHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Of the decoded output, counted generously where the header leaves it
  // open (a palette that may carry alpha counts as RGBA).
  unsigned bytes_per_pixel = 4;

  std::uint64_t decoded_bytes() const { return std::uint64_t{width} * height * bytes_per_pixel; }
};

// Refuses empty images and images whose decoded size exceeds `limit`.
Result<void> check_size(std::string_view format, std::uint32_t width, std::uint32_t height,
                        unsigned bytes_per_pixel, std::uint64_t limit);
inline Result<void> check_size(std::string_view format, const ImageHeader& h, std::uint64_t limit) {
  return check_size(format, h.width, h.height, h.bytes_per_pixel, limit);
}

Result<ImageHeader> read_png_header(Bytes bytes);
Result<ImageHeader> read_jpeg_header(Bytes bytes);
Result<ImageHeader> read_gif_header(Bytes bytes);
Result<ImageHeader> read_webp_header(Bytes bytes);
Result<ImageHeader> read_tiff_header(Bytes bytes);
Result<ImageHeader> read_bmp_header(Bytes bytes);
Result<ImageHeader> read_ico_header(Bytes bytes);
Result<ImageHeader> read_hdr_header(Bytes bytes);
Result<ImageHeader> read_exr_header(Bytes bytes);
Result<ImageHeader> read_qoi_header(Bytes bytes);
Result<ImageHeader> read_pnm_header(Bytes bytes);
Result<ImageHeader> read_farbfeld_header(Bytes bytes);
Result<ImageHeader> read_dds_header(Bytes bytes);

// A JPEG whose entropy-coded data ends before the end-of-image marker:
// libjpeg would fill the rest with grey and call it a success.
bool jpeg_is_truncated(Bytes bytes);

// What a decoder produces: the layout closest to the file's own (see
// `DecodedImage`), or 8-bit RGBA as `to_rgba8` would make it.
enum class DecodeTarget : std::uint8_t { native, rgba8 };

// PNG through libpng; tRNS transparency becomes an alpha channel.
Result<DecodedImage> decode_png(Bytes bytes, std::uint64_t limit, DecodeTarget target);
// JPEG through libjpeg-turbo; truncated files are refused.
Result<DecodedImage> decode_jpeg(Bytes bytes, std::uint64_t limit, DecodeTarget target);
// BMP, CMYK JPEG and the TIFF layouts our own reader does not take, through
// OpenCV (which reads them from memory).
Result<DecodedImage> decode_with_opencv(Bytes bytes, std::string_view format, std::uint64_t limit);
Result<DecodedImage> decode_webp(Bytes bytes, std::uint64_t limit);
Result<DecodedImage> decode_tiff(Bytes bytes, std::uint64_t limit);
Result<DecodedImage> decode_hdr(Bytes bytes, std::uint64_t limit);
Result<DecodedImage> decode_gif(Bytes bytes, std::uint64_t limit);
Result<DecodedImage> decode_ico(Bytes bytes, std::uint64_t limit);
Result<DecodedImage> decode_exr(Bytes bytes, std::uint64_t limit);
Result<DecodedImage> decode_qoi(Bytes bytes, std::uint64_t limit);
Result<DecodedImage> decode_pnm(Bytes bytes, std::uint64_t limit);
Result<DecodedImage> decode_farbfeld(Bytes bytes, std::uint64_t limit);
Result<DecodedImage> decode_dds(Bytes bytes, std::uint64_t limit);

}  // namespace velumi::image::codecs
