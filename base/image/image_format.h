#pragma once
// Recognising an image file's format from its leading bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace velumi::image {

enum class ImageFormat : std::uint8_t {
  png, jpeg, gif, webp, tiff, bmp, ico, hdr, exr, qoi, pnm, farbfeld, dds,
  avif,     // recognised so that the error can say so; not decodable
  unknown,
};

ImageFormat detect_format(std::span<const std::uint8_t> bytes);

// The format's usual name, for messages ("PNG", "OpenEXR", …).
std::string_view format_name(ImageFormat format);

}  // namespace velumi::image
