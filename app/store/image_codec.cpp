/*
 * Turns encoded image bytes into tightly packed pixels under a byte limit, and 8-bit pixels into
 * lossless WebP. `decode_image` sends WebP straight to libwebp and other input to OpenCV. Both
 * paths compare the raster size with the limit: before decoding where the header gives it, and on
 * the OpenCV path once more on the result. OpenCV's BGR order is turned into RGB before the pixels
 * leave.
 */
#include "app/store/image_codec.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <webp/decode.h>
#include <webp/encode.h>

namespace velumi::app::store {
namespace {

// The size test comes first so that `memcmp` does not read past the end of a short input.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// The cast before the shift keeps a top byte of 0x80 or more out of the sign bit of an `int`.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// Bytes of the decoded raster as announced by the header, when it can be read
// without decoding. Counted generously (four 16-bit channels where unsure).
std::optional<std::uint64_t> announced_bytes(std::span<const std::uint8_t> b) {
  // Width and height stand at offsets 16 and 20, the bit depth at 24. A 100x50 image with 16-bit
  // samples counts as 100 * 50 * 4 * 2 = 40000 bytes, even if it is grey.
  if (starts_with(b, "\x89PNG\r\n\x1a\n") && b.size() >= 26) {
    const std::uint64_t w = be32(&b[16]), h = be32(&b[20]);
    const std::uint64_t depth_bytes = b[24] > 8 ? 2 : 1;
    return w * h * 4 * depth_bytes;
  }
  if (starts_with(b, "\xFF\xD8")) {
    // Walks the JPEG segments after the start marker. The highest byte read in a step is `i + 8`,
    // which the loop condition keeps inside the input. If the bytes run out first there is no
    // answer, and the size is checked only after decoding.
    std::size_t i = 2;
    while (i + 9 < b.size()) {
      if (b[i] != 0xFF) return std::nullopt;
      const std::uint8_t marker = b[i + 1];
      // A second 0xFF is padding in front of the marker, so the walk moves on by one byte.
      if (marker == 0xFF) { ++i; continue; }
      // C4, C8 and CC lie in the range of the frame headers but are none, so no image size may be
      // read from them.
      const bool sof = (marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC;
      if (sof) {
        const std::uint64_t h = be16(&b[i + 5]), w = be16(&b[i + 7]);
        return w * h * 4;
      }
      // These markers stand alone, without a length field; the bytes after them must not be taken
      // for one.
      if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
        i += 2;
        continue;
      }
      // A segment's length counts its own two bytes but not the marker's: at `i` = 2 with length
      // 16 the next marker is expected at 20.
      i += 2 + be16(&b[i + 2]);
    }
    return std::nullopt;
  }
  if (starts_with(b, "GIF8") && b.size() >= 10) {
    return std::uint64_t{le16(&b[6])} * le16(&b[8]) * 4;
  }
  if (starts_with(b, "BM") && b.size() >= 26) {
    const std::int32_t w = static_cast<std::int32_t>(le32(&b[18]));
    const std::int32_t h = static_cast<std::int32_t>(le32(&b[22]));
    // A negative height marks a BMP stored top-down, so the magnitude counts. Widening to 64 bits
    // first lets even -2^31 be negated.
    const std::uint64_t aw = w < 0 ? -std::int64_t{w} : w, ah = h < 0 ? -std::int64_t{h} : h;
    return aw * ah * 4;
  }
  return std::nullopt;
}

Result<DecodedImage> decode_webp(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return fail("failed to decode WebP image: invalid header");
  const unsigned channels = features.has_alpha ? 4 : 3;
  const std::uint64_t size = std::uint64_t(features.width) * features.height * channels;
  // Checked before `resize`, so a header that announces too much costs no pixel memory.
  if (size > limit) return fail("image exceeds the decoder's limit of {} bytes", limit);
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(features.width);
  image.height = static_cast<std::uint32_t>(features.height);
  image.format = {features.has_alpha ? ColorLayout::rgba : ColorLayout::rgb, ChannelType::u8};
  image.pixels.resize(size);
  const int stride = features.width * static_cast<int>(channels);
  const auto* ok = features.has_alpha
                       ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(),
                                            image.pixels.size(), stride)
                       : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(),
                                           image.pixels.size(), stride);
  if (ok == nullptr) return fail("failed to decode WebP image: damaged data");
  return image;
}

// The channel count decides the layout and the depth the sample type; counts other than 1, 3 and 4
// are refused.
Result<DecodedImage> from_mat(const cv::Mat& decoded) {
  cv::Mat mat;
  ColorLayout layout;
  switch (decoded.channels()) {
    case 1: mat = decoded; layout = ColorLayout::grey; break;
    case 3: cv::cvtColor(decoded, mat, cv::COLOR_BGR2RGB); layout = ColorLayout::rgb; break;
    case 4: cv::cvtColor(decoded, mat, cv::COLOR_BGRA2RGBA); layout = ColorLayout::rgba; break;
    default: return fail("failed to decode image: unsupported channel count {}", decoded.channels());
  }
  ChannelType channel;
  switch (mat.depth()) {
    case CV_8U: channel = ChannelType::u8; break;
    case CV_16U: channel = ChannelType::u16; break;
    case CV_32F: channel = ChannelType::f32; break;
    default: {
      cv::Mat converted;
      // Without a scale factor `convertTo` keeps the numbers: 200 becomes 200.0 and is not brought
      // into 0..1.
      mat.convertTo(converted, CV_32F);
      mat = converted;
      channel = ChannelType::f32;
    }
  }
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(mat.cols);
  image.height = static_cast<std::uint32_t>(mat.rows);
  image.format = {layout, channel};
  const std::size_t row = std::size_t(mat.cols) * image.format.bytes_per_pixel();
  image.pixels.resize(row * mat.rows);
  // Copied row by row, since a `cv::Mat` may have padding between its rows while `pixels` has
  // none.
  for (int y = 0; y < mat.rows; ++y)
    std::memcpy(image.pixels.data() + row * y, mat.ptr(y), row);
  return image;
}

}  // namespace

Result<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
  if (starts_with(bytes, "RIFF") && bytes.size() >= 12 &&
      std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return decode_webp(bytes, limit);
  if (auto announced = announced_bytes(bytes); announced && *announced > limit)
    return fail("image exceeds the decoder's limit of {} bytes", limit);
  cv::Mat decoded;
  try {
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U,
                         const_cast<std::uint8_t*>(bytes.data()));
    if (bytes.empty()) return fail("failed to decode image: the format could not be determined");
    // `IMREAD_UNCHANGED` keeps alpha and 16-bit samples, which the default mode would reduce to
    // 8-bit BGR.
    decoded = cv::imdecode(buffer, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& e) {
    return fail("failed to decode image: {}", e.what());
  }
  if (decoded.empty()) return fail("failed to decode image: unknown format or damaged data");
  // Covers the formats for which `announced_bytes` had no answer; the real channel count and depth
  // are known by now.
  const std::uint64_t size = std::uint64_t(decoded.total()) * decoded.elemSize();
  if (size > limit) return fail("image exceeds the decoder's limit of {} bytes", limit);
  return from_mat(decoded);
}

Result<Bytes> encode_webp_lossless(const DecodedImage& image) {
  if (image.format.channel != ChannelType::u8)
    return fail("failed to encode WebP image: unsupported pixel format (only 8-bit channels)");
  if (image.width == 0 || image.height == 0 || image.width > WEBP_MAX_DIMENSION ||
      image.height > WEBP_MAX_DIMENSION)
    return fail("failed to encode WebP image: invalid dimensions {}x{}", image.width, image.height);
  // libwebp is given a stride but no buffer size, so a short buffer has to be caught here. A 10x10
  // RGBA image needs 400 bytes.
  if (image.pixels.size() < std::size_t(image.width) * image.height * image.format.bytes_per_pixel())
    return fail("failed to encode WebP image: pixel buffer shorter than its dimensions");
  const bool alpha = image.format.layout == ColorLayout::rgba ||
                     image.format.layout == ColorLayout::grey_alpha;
  // libwebp takes RGB or RGBA: grey is expanded first.
  std::vector<std::uint8_t> expanded;
  // Points at the caller's pixels unless grey is expanded. `expanded` is declared outside the
  // branch because it must live until the encoder has run.
  const std::uint8_t* pixels = image.pixels.data();
  if (image.format.layout == ColorLayout::grey || image.format.layout == ColorLayout::grey_alpha) {
    const std::size_t count = std::size_t(image.width) * image.height;
    const unsigned out_channels = alpha ? 4 : 3;
    const unsigned in_channels = alpha ? 2 : 1;
    expanded.resize(count * out_channels);
    for (std::size_t i = 0; i < count; ++i) {
      // For grey with alpha, pixel 2 is read from bytes 4 and 5 and written to bytes 8 to 11.
      const std::uint8_t v = image.pixels[i * in_channels];
      std::uint8_t* dst = expanded.data() + i * out_channels;
      dst[0] = dst[1] = dst[2] = v;
      if (alpha) dst[3] = image.pixels[i * in_channels + 1];
    }
    pixels = expanded.data();
  }
  const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
  std::uint8_t* output = nullptr;
  const std::size_t size =
      alpha ? WebPEncodeLosslessRGBA(pixels, width, height, width * 4, &output)
            : WebPEncodeLosslessRGB(pixels, width, height, width * 3, &output);
  if (size == 0) {
    WebPFree(output);
    return fail("failed to encode WebP image");
  }
  // The output was allocated by libwebp, so it is copied and then released with `WebPFree`.
  Bytes encoded(output, output + size);
  WebPFree(output);
  return encoded;
}

}  // namespace velumi::app::store
