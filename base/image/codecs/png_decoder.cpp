// PNG through libpng's transformations, straight into the image's buffer:
// palettes and low bit depths expanded, a tRNS colour turned into alpha,
// 16-bit samples kept (in native byte order) or scaled to 8 bits with
// rounding, grey widened to RGB and opaque alpha added for 8-bit RGBA.
// Gamma and colour-profile chunks are not applied.
#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "base/image/codecs/codecs.h"

namespace velumi::image::codecs {
namespace {

struct ReadState {
  Bytes bytes;
  std::size_t at = 0;
  std::string error;
};

void on_error(png_structp png, png_const_charp message) {
  static_cast<ReadState*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t count) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  if (count > state->bytes.size() - state->at) png_error(png, "the data ends early");
  std::memcpy(out, state->bytes.data() + state->at, count);
  state->at += count;
}

// Runs `step` with libpng's error jump set: false when libpng reported an
// error. `step` must own nothing that needs destroying: a jump skips it.
template <class Step>
bool guarded(png_structp png, Step&& step) {
  if (setjmp(png_jmpbuf(png))) return false;
  step();
  return true;
}

class PngReader {
 public:
  explicit PngReader(ReadState& state)
      : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning)),
        info_(png_ ? png_create_info_struct(png_) : nullptr) {
    if (png_) png_set_read_fn(png_, &state, on_read);
  }
  ~PngReader() { png_destroy_read_struct(&png_, &info_, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_;
};

// The layout libpng hands out after the transformations chosen for `target`.
PixelFormat output_format(int colour, int depth, bool transparency, DecodeTarget target) {
  if (target == DecodeTarget::rgba8) return kRgba8;
  const ChannelType channel = depth == 16 ? ChannelType::u16 : ChannelType::u8;
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY: return {transparency ? ColorLayout::grey_alpha : ColorLayout::grey, channel};
    case PNG_COLOR_TYPE_GRAY_ALPHA: return {ColorLayout::grey_alpha, channel};
    case PNG_COLOR_TYPE_PALETTE: return {transparency ? ColorLayout::rgba : ColorLayout::rgb, ChannelType::u8};
    case PNG_COLOR_TYPE_RGB: return {transparency ? ColorLayout::rgba : ColorLayout::rgb, channel};
    default: return {ColorLayout::rgba, channel};
  }
}

}  // namespace

Result<DecodedImage> decode_png(Bytes bytes, std::uint64_t limit, DecodeTarget target) {
  ReadState state{bytes, 0, {}};
  PngReader reader(state);
  if (!reader.ok()) return fail("PNG image does not fit in memory");
  png_structp png = reader.png();
  png_infop info = reader.info();

  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
  bool transparency = false;
  if (!guarded(png, [&] {
        png_read_info(png, info);
        png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
        transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
        if (depth == 16) {
          if (target == DecodeTarget::rgba8) png_set_scale_16(png);  // (v + 128) / 257, as `to_rgba8`
          else if (std::endian::native == std::endian::little) png_set_swap(png);
        }
        if (target == DecodeTarget::rgba8) {
          png_set_gray_to_rgb(png);
          png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);  // only where there is no alpha
        }
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
      }))
    return fail("PNG data is damaged: {}", state.error);

  DecodedImage image{width, height, output_format(colour, depth, transparency, target), {}};
  // The header's estimate did not know of tRNS or of the output's layout.
  VELUMI_TRY(check_size("PNG", width, height, image.format.bytes_per_pixel(), limit));
  if (png_get_rowbytes(png, info) != image.row_bytes())
    return fail("PNG image has an unexpected row size {} for {} pixels", png_get_rowbytes(png, info), width);
  std::vector<png_bytep> rows(height);
  try {
    image.pixels.resize(image.row_bytes() * height);
  } catch (const std::bad_alloc&) {
    return fail("PNG image does not fit in memory");
  }
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.pixels.data() + image.row_bytes() * y;
  // The end chunk is read too: a file cut after its image data is refused.
  if (!guarded(png, [&] {
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
      }))
    return fail("PNG data is damaged or truncated: {}", state.error);
  return image;
}

}  // namespace velumi::image::codecs
