/*
 * Recognises an image format by its leading bytes and names formats for messages. The signatures
 * are tried in turn and the first match wins; nothing beyond them is examined, so a recognised
 * file can still be damaged, which is left to the header readers.
 */
#include "base/image/image_format.h"

#include "base/image/byte_order.h"

namespace velumi::image {

ImageFormat detect_format(std::span<const std::uint8_t> b) {
  using bytes::starts_with;
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (starts_with(b, "\xFF\xD8\xFF")) return ImageFormat::jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return ImageFormat::gif;
  // RIFF is a container shared with other kinds of file, such as WAV. Bytes 4 to 7 hold a size, so
  // the WebP tag is looked for at offset 8.
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return ImageFormat::webp;
  // The length is given because a plain literal would end at its first zero byte: "MM\0*" would
  // shrink to "MM". The second pair, with a plus sign, is BigTIFF.
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4)) ||
      starts_with(b, std::string_view("II+\0", 4)) || starts_with(b, std::string_view("MM\0+", 4)))
    return ImageFormat::tiff;
  if (starts_with(b, "BM")) return ImageFormat::bmp;
  if (starts_with(b, std::string_view("\0\0\1\0", 4))) return ImageFormat::ico;
  if (starts_with(b, "#?RADIANCE") || starts_with(b, "#?RGBE")) return ImageFormat::hdr;
  if (starts_with(b, "\x76\x2f\x31\x01")) return ImageFormat::exr;
  if (starts_with(b, "qoif")) return ImageFormat::qoi;
  // The size test comes first, so a one-byte input is never read past its end.
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::pnm;
  if (starts_with(b, "farbfeld")) return ImageFormat::farbfeld;
  if (starts_with(b, "DDS ")) return ImageFormat::dds;
  // An AVIF file begins with a four-byte box size, so its type and brand start at offset 4.
  if (starts_with(b, "ftypavif", 4) || starts_with(b, "ftypavis", 4)) return ImageFormat::avif;
  return ImageFormat::unknown;
}

// The views point at string literals and stay valid for the whole run.
std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::png: return "PNG";
    case ImageFormat::jpeg: return "JPEG";
    case ImageFormat::gif: return "GIF";
    case ImageFormat::webp: return "WebP";
    case ImageFormat::tiff: return "TIFF";
    case ImageFormat::bmp: return "BMP";
    case ImageFormat::ico: return "ICO";
    case ImageFormat::hdr: return "Radiance HDR";
    case ImageFormat::exr: return "OpenEXR";
    case ImageFormat::qoi: return "QOI";
    case ImageFormat::pnm: return "PNM";
    case ImageFormat::farbfeld: return "farbfeld";
    case ImageFormat::dds: return "DDS";
    case ImageFormat::avif: return "AVIF";
    case ImageFormat::unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace velumi::image
