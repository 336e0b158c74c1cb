#pragma once
// Decoding an image file of any supported format. The format is recognised
// from the leading bytes, never from a file name: PNG, JPEG, GIF (87a, 89a;
// first frame), WebP, TIFF (either byte order), BMP, ICO, Radiance HDR,
// OpenEXR, QOI, the PNM family (P1 to P7), farbfeld and DDS (uncompressed and
// BC1 to BC3). AVIF is recognised and refused.
//
// Before any pixel is allocated the dimensions are read from the header, so
// a file announcing more than `limit_bytes` of decoded pixels is refused
// without the cost of decoding it. Damaged or truncated files give errors.

#include <cstdint>
#include <span>

#include "base/error/error.h"
#include "base/image/codecs/codecs.h"
#include "base/image/decoded_image.h"

namespace velumi::image {

// The most one decoded image may take in memory.
inline constexpr std::uint64_t kDecodeLimitBytes = std::uint64_t{512} << 20;

using codecs::ImageHeader;

// What the header of `bytes` says about the decoded image, without decoding
// it: the refusals of `decode_image` for an unknown format, a damaged
// header, an empty image or one beyond `limit_bytes`. A caller that shares
// memory between decodes learns from it what a decode will take.
Result<ImageHeader> read_image_header(std::span<const std::uint8_t> bytes,
                                      std::uint64_t limit_bytes = kDecodeLimitBytes);

// The decoded image in the format closest to the file's own (see
// `DecodedImage`); `to_rgba8` converts when a caller needs 8-bit RGBA.
Result<DecodedImage> decode_image(std::span<const std::uint8_t> bytes,
                                  std::uint64_t limit_bytes = kDecodeLimitBytes);

// The image in 8-bit RGBA, equal to `to_rgba8` of `decode_image`'s result.
// JPEG and PNG decode straight into the RGBA buffer; the limit counts four
// bytes per pixel.
Result<DecodedImage> decode_image_rgba8(std::span<const std::uint8_t> bytes,
                                        std::uint64_t limit_bytes = kDecodeLimitBytes);

// The most `decode_image_rgba8` of `bytes` allocates, read from the header
// without decoding: the RGBA pixels, and for the formats that decode to
// their own layout first, that layout's pixels too. Its refusals are
// `decode_image_rgba8`'s for a file whose header it cannot take.
Result<std::uint64_t> rgba8_decode_bytes(std::span<const std::uint8_t> bytes,
                                         std::uint64_t limit_bytes = kDecodeLimitBytes);

}  // namespace velumi::image
