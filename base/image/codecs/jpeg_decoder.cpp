// JPEG through libjpeg-turbo's TurboJPEG interface, straight into the
// image's buffer in its final layout (grey, RGB or RGBA): no second copy,
// no channel swap. Default decoding (accurate DCT, smooth upsampling), the
// settings other readers of the format use. CMYK and YCCK files, which
// libjpeg-turbo does not convert, go to OpenCV as before.
#include <turbojpeg.h>

#include <memory>

#include "base/image/codecs/codecs.h"

namespace velumi::image::codecs {
namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

}  // namespace

Result<DecodedImage> decode_jpeg(Bytes bytes, std::uint64_t limit, DecodeTarget target) {
  if (jpeg_is_truncated(bytes)) return fail("JPEG data is truncated");
  // TurboJPEG takes the size as an unsigned long and allocates nothing from it.
  const Handle handle(tjInitDecompress());
  if (!handle) return fail("JPEG image does not fit in memory");
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling, &colourspace) != 0)
    return fail("JPEG header is invalid: {}", tjGetErrorStr2(handle.get()));
  if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
    auto decoded = decode_with_opencv(bytes, "JPEG", limit);
    if (!decoded || target == DecodeTarget::native) return decoded;
    return to_rgba8(*decoded);
  }
  PixelFormat format = kRgba8;
  int pixel_format = TJPF_RGBA;
  if (target == DecodeTarget::native) {
    format = colourspace == TJCS_GRAY ? kGrey8 : kRgb8;
    pixel_format = colourspace == TJCS_GRAY ? TJPF_GRAY : TJPF_RGB;
  }
  DecodedImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), format, {}};
  VELUMI_TRY(check_size("JPEG", image.width, image.height, format.bytes_per_pixel(), limit));
  try {
    image.pixels.resize(image.row_bytes() * image.height);
  } catch (const std::bad_alloc&) {
    return fail("JPEG image does not fit in memory");
  }
  if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), image.pixels.data(), width, 0, height, pixel_format,
                    0) != 0 &&
      tjGetErrorCode(handle.get()) != TJERR_WARNING)  // recoverable damage: kept, as libjpeg's own readers do
    return fail("JPEG data is damaged: {}", tjGetErrorStr2(handle.get()));
  return image;
}

}  // namespace velumi::image::codecs
