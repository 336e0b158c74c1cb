/*
 * Encodes images as PNG and JPEG through OpenCV and as lossless WebP through libwebp. Each public
 * function first refuses channel types its format cannot take, then checks the dimensions and
 * buffer length, because the libraries get bare pointers and trust the sizes passed with them. PNG
 * and JPEG share one path that reorders channels to BGR; WebP splits into a grey path that fills
 * the encoder's picture directly and a colour path that uses the one-call API.
 */
#include "base/image/encode.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <webp/encode.h>

namespace velumi::image {
namespace {

// The length is a lower bound: a longer buffer passes and its tail is ignored.
Result<void> check_buffer(const DecodedImage& image, std::string_view what) {
  if (image.width == 0 || image.height == 0)
    return fail("failed to encode {} image: invalid dimensions {}x{}", what, image.width, image.height);
  if (image.pixels.size() < image.row_bytes() * image.height)
    return fail("failed to encode {} image: pixel buffer shorter than its dimensions", what);
  return {};
}

bool is_grey(ColorLayout layout) { return layout == ColorLayout::grey || layout == ColorLayout::grey_alpha; }

// OpenCV wants BGR order and has no grey-with-alpha layout: the image as an
// OpenCV matrix it can encode.
cv::Mat to_encodable_mat(const DecodedImage& image) {
  // Float images must be refused before this point, as they would be read as 8-bit here; both
  // callers of encode_with_opencv do so.
  const int depth = image.format.channel == ChannelType::u16 ? CV_16U : CV_8U;
  const int rows = static_cast<int>(image.height), cols = static_cast<int>(image.width);
  // cv::Mat takes a mutable pointer even for input. The matrices laid over it below are just read
  // from.
  auto* data = const_cast<std::uint8_t*>(image.pixels.data());
  switch (image.format.layout) {
    // The clone owns its pixels; without it the returned matrix would point into the caller's
    // const image.
    case ColorLayout::grey: return cv::Mat(rows, cols, CV_MAKETYPE(depth, 1), data).clone();
    case ColorLayout::grey_alpha: {
      const cv::Mat src(rows, cols, CV_MAKETYPE(depth, 2), data);
      cv::Mat out(rows, cols, CV_MAKETYPE(depth, 4));
      // Pairs of source and target channel: grey goes to 0, 1 and 2, alpha to 3. A pixel (90, 200)
      // becomes (90, 90, 90, 200), where BGR and RGB order are the same.
      const int from_to[] = {0, 0, 0, 1, 0, 2, 1, 3};
      cv::mixChannels(&src, 1, &out, 1, from_to, 4);
      return out;
    }
    case ColorLayout::rgb: {
      cv::Mat out;
      cv::cvtColor(cv::Mat(rows, cols, CV_MAKETYPE(depth, 3), data), out, cv::COLOR_RGB2BGR);
      return out;
    }
    case ColorLayout::rgba: {
      cv::Mat out;
      cv::cvtColor(cv::Mat(rows, cols, CV_MAKETYPE(depth, 4), data), out, cv::COLOR_RGBA2BGRA);
      return out;
    }
  }
  return {};
}

// OpenCV throws on what it cannot convert or encode: everything that
// touches it runs inside the try.
Result<std::vector<std::uint8_t>> encode_with_opencv(const DecodedImage& image, bool drop_alpha, const char* extension,
                                                     const std::vector<int>& params, std::string_view what) {
  std::vector<std::uint8_t> out;
  try {
    cv::Mat mat = to_encodable_mat(image);
    // Four channels here mean RGBA or grey with alpha, so the latter reaches the JPEG encoder as
    // three equal colour channels.
    if (drop_alpha && mat.channels() == 4) cv::cvtColor(mat, mat, cv::COLOR_BGRA2BGR);
    if (!cv::imencode(extension, mat, out, params)) return fail("failed to encode {} image", what);
  } catch (const cv::Exception& e) {
    return fail("failed to encode {} image: {}", what, e.what());
  }
  return out;
}

// Grey images (masks, mostly) go straight into the encoder's ARGB picture,
// with the settings of `WebPEncodeLosslessRGB`: no colour copy of a
// page-sized mask is made first.
Result<std::vector<std::uint8_t>> encode_grey_webp_lossless(const DecodedImage& image) {
  WebPConfig config;
  WebPPicture picture;
  // Both calls return 0 when the library's ABI version differs from the header's. In lossless mode
  // the quality of 70 sets the compression effort, not a loss.
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 70.0f) || !WebPPictureInit(&picture))
    return fail("failed to encode WebP image: the encoder library does not match its header");
  config.lossless = 1;
  // Has to be set before WebPPictureAlloc, which uses it to choose between an ARGB buffer and YUV
  // planes.
  picture.use_argb = 1;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  if (!WebPPictureAlloc(&picture)) return fail("failed to encode WebP image: out of memory");
  const bool alpha = image.format.layout == ColorLayout::grey_alpha;
  const std::size_t step = alpha ? 2 : 1;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.pixels.data() + y * image.row_bytes();
    // argb_stride counts 32-bit pixels, not bytes, which suits the pointer type.
    std::uint32_t* out = picture.argb + std::size_t{y} * static_cast<std::size_t>(picture.argb_stride);
    for (std::uint32_t x = 0; x < image.width; ++x, in += step) {
      const std::uint32_t v = in[0], a = alpha ? in[1] : 0xFFu;
      // Alpha sits in the top byte: opaque grey 0x80 becomes 0xFF808080.
      out[x] = a << 24 | v << 16 | v << 8 | v;
    }
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  // The outcome is kept in a flag so that the picture and the writer are both released before
  // either return.
  const bool encoded = WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);
  std::vector<std::uint8_t> out;
  // Copied out before the writer is cleared, which frees its memory.
  if (encoded) out.assign(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  if (!encoded) return fail("failed to encode WebP image");
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const DecodedImage& image) {
  if (image.format.channel == ChannelType::f32)
    return fail("failed to encode PNG image: unsupported pixel format (float channels)");
  VELUMI_TRY(check_buffer(image, "PNG"));
  // Fast compression: thumbnails and masks are written often and read rarely.
  return encode_with_opencv(image, false, ".png", {cv::IMWRITE_PNG_COMPRESSION, 3}, "PNG");
}

Result<std::vector<std::uint8_t>> encode_jpeg(const DecodedImage& image, int quality) {
  if (image.format.channel != ChannelType::u8)
    return fail("failed to encode JPEG image: unsupported pixel format (only 8-bit channels)");
  // Checked here, so an out-of-range quality is an error instead of being left to the encoder.
  if (quality < 1 || quality > 100) return fail("failed to encode JPEG image: quality {} is not in 1…100", quality);
  VELUMI_TRY(check_buffer(image, "JPEG"));
  return encode_with_opencv(image, true, ".jpg", {cv::IMWRITE_JPEG_QUALITY, quality}, "JPEG");
}

Result<std::vector<std::uint8_t>> encode_webp_lossless(const DecodedImage& image) {
  if (image.format.channel != ChannelType::u8)
    return fail("failed to encode WebP image: unsupported pixel format (only 8-bit channels)");
  // Tested on the unsigned values, before they are narrowed to int for the encoder.
  if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION)
    return fail("failed to encode WebP image: invalid dimensions {}x{}", image.width, image.height);
  VELUMI_TRY(check_buffer(image, "WebP"));
  if (is_grey(image.format.layout)) return encode_grey_webp_lossless(image);
  const bool alpha = image.format.layout == ColorLayout::rgba;
  const std::uint8_t* pixels = image.pixels.data();
  const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
  std::uint8_t* output = nullptr;
  // The stride is in bytes and assumes packed rows, as DecodedImage keeps them. A size of 0 means
  // failure.
  const std::size_t size = alpha ? WebPEncodeLosslessRGBA(pixels, width, height, width * 4, &output)
                                 : WebPEncodeLosslessRGB(pixels, width, height, width * 3, &output);
  if (size == 0) {
    WebPFree(output);
    return fail("failed to encode WebP image");
  }
  // The output buffer belongs to libwebp and must go back through WebPFree, so the bytes are
  // copied into a vector first.
  std::vector<std::uint8_t> encoded(output, output + size);
  WebPFree(output);
  return encoded;
}

}  // namespace velumi::image
