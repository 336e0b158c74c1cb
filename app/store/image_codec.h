#pragma once
// Decoding image files for the blob store and encoding lossless WebP.
// The format is recognised from the leading bytes (PNG, JPEG, WebP, GIF, BMP,
// TIFF and the other formats OpenCV reads). Before any pixel is allocated the
// dimensions are read from the header where the format allows it, so a file
// that announces more than `limit_bytes` of pixels is refused cheaply.

#include <cstddef>
#include <cstdint>
#include <span>

#include "app/store/binary_writer.h"
#include "app/store/decoded_image.h"
#include "base/error/error.h"

namespace velumi::app::store {

// The decoder's allocation limit for one image.
inline constexpr std::uint64_t kDecodeLimitBytes = std::uint64_t{512} << 20;

Result<DecodedImage> decode_image(std::span<const std::uint8_t> bytes,
                                  std::uint64_t limit_bytes = kDecodeLimitBytes);

// A lossless (VP8L) WebP file of the image with the encoder's default
// settings. Grey images are expanded to RGB, grey with alpha to RGBA; 16-bit
// and float channels are refused.
Result<Bytes> encode_webp_lossless(const DecodedImage& image);

}  // namespace velumi::app::store
