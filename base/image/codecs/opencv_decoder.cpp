#include "base/image/codecs/codecs.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/image/byte_order.h"

namespace velumi::image::codecs {
namespace {

// The matrix type OpenCV will decode a JPEG to, read from the header, so
// that it can decode straight into the image's own buffer instead of a
// second copy. A wrong guess costs only that copy.
std::optional<int> expected_type(Bytes b) {
  if (bytes::starts_with(b, "\xFF\xD8\xFF")) {
    const auto header = read_jpeg_header(b);
    if (!header) return std::nullopt;
    return CV_MAKETYPE(CV_8U, header->bytes_per_pixel == 1 ? 1 : 3);
  }
  return std::nullopt;
}

// Hands OpenCV the image's own buffer for the one allocation of exactly its
// size; anything else goes to OpenCV's standard allocator. The matrix stays
// empty when OpenCV fails before allocating, so failures remain visible.
class BufferAllocator final : public cv::MatAllocator {
 public:
  explicit BufferAllocator(std::vector<std::uint8_t>& buffer) : buffer_(buffer) {}

  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step != nullptr) step[i] = total;
      total *= static_cast<std::size_t>(sizes[i]);
    }
    if (data != nullptr || used_ || total != buffer_.size() || (step != nullptr && data != nullptr))
      return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    used_ = true;
    auto* u = new cv::UMatData(this);
    u->data = u->origdata = buffer_.data();
    u->size = total;
    u->flags |= cv::UMatData::USER_ALLOCATED;
    return u;
  }
  bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
  void deallocate(cv::UMatData* u) const override { delete u; }  // the buffer belongs to the image

 private:
  std::vector<std::uint8_t>& buffer_;
  mutable bool used_ = false;
};

std::optional<ColorLayout> layout_of(int channels) {
  switch (channels) {
    case 1: return ColorLayout::grey;
    case 2: return ColorLayout::grey_alpha;
    case 3: return ColorLayout::rgb;
    case 4: return ColorLayout::rgba;
    default: return std::nullopt;
  }
}

// OpenCV hands out BGR(A). Swapping in place keeps one copy of the pixels
// (cvtColor copies its input when it is also the output).
void swap_red_and_blue(DecodedImage& image) {
  const unsigned channels = image.format.channels();
  if (channels < 3) return;
  const std::size_t count = std::size_t{image.width} * image.height;
  if (image.format.channel == ChannelType::u16) {
    auto* p = reinterpret_cast<std::uint16_t*>(image.pixels.data());
    for (std::size_t i = 0; i < count; ++i) std::swap(p[i * channels], p[i * channels + 2]);
  } else {
    std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < count; ++i) std::swap(p[i * channels], p[i * channels + 2]);
  }
}

void to_rgb_order(cv::Mat& mat) {
  if (mat.channels() == 3) cv::cvtColor(mat, mat, cv::COLOR_BGR2RGB);
  if (mat.channels() == 4) cv::cvtColor(mat, mat, cv::COLOR_BGRA2RGBA);
}

Result<DecodedImage> copy_from_mat(cv::Mat& mat, std::string_view format) {
  const auto layout = layout_of(mat.channels());
  if (!layout) return fail("{} image has an unsupported channel count {}", format, mat.channels());
  to_rgb_order(mat);
  ChannelType channel;
  switch (mat.depth()) {
    case CV_8U: channel = ChannelType::u8; break;
    case CV_16U: channel = ChannelType::u16; break;
    case CV_32F: channel = ChannelType::f32; break;
    default: mat.convertTo(mat, CV_32F); channel = ChannelType::f32; break;
  }
  DecodedImage image{static_cast<std::uint32_t>(mat.cols), static_cast<std::uint32_t>(mat.rows), {*layout, channel}, {}};
  const std::size_t row = image.row_bytes();
  image.pixels.resize(row * image.height);
  for (int y = 0; y < mat.rows; ++y) std::memcpy(image.pixels.data() + row * y, mat.ptr(y), row);
  return image;
}

}  // namespace

Result<DecodedImage> decode_with_opencv(Bytes bytes, std::string_view format, std::uint64_t limit) {
  // OpenCV sizes its buffers with int.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail("{} file is too large", format);
  try {
    const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U, const_cast<std::uint8_t*>(bytes.data()));
    DecodedImage image;
    const auto type = expected_type(bytes);
    if (type) {
      const auto header = read_jpeg_header(bytes);
      if (header) {  // already checked against the limit by the caller
        const ChannelType channel = CV_MAT_DEPTH(*type) == CV_16U ? ChannelType::u16 : ChannelType::u8;
        image = DecodedImage{header->width, header->height, {*layout_of(CV_MAT_CN(*type)), channel}, {}};
        image.pixels.resize(image.row_bytes() * image.height);
      }
    }
    BufferAllocator allocator(image.pixels);
    cv::Mat decoded;
    decoded.allocator = &allocator;
    cv::imdecode(buffer, cv::IMREAD_UNCHANGED, &decoded);
    if (decoded.empty()) return fail("{} data is damaged or truncated", format);
    if (type && decoded.data == image.pixels.data() && decoded.type() == *type &&
        static_cast<std::uint32_t>(decoded.cols) == image.width && static_cast<std::uint32_t>(decoded.rows) == image.height) {
      swap_red_and_blue(image);
      return image;
    }
    // `decoded` may still use `image`'s buffer here: copy before it goes.
    VELUMI_TRY(check_size(format, decoded.cols, decoded.rows, static_cast<unsigned>(decoded.elemSize()), limit));
    return copy_from_mat(decoded, format);
  } catch (const cv::Exception& e) {
    return fail("{} data is damaged: {}", format, e.err);
  } catch (const std::bad_alloc&) {
    return fail("{} image does not fit in memory", format);
  }
}

}  // namespace velumi::image::codecs
