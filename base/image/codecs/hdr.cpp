/*
 * Decodes Radiance HDR images into RGB pixels of 32-bit floats. The header parser finds the
 * resolution line, which gives the size, the axis order and directions, and the offset where the
 * pixels begin. The decoder then unpacks one scan line at a time into an RGBE buffer, and each
 * line continues where the one before stopped. Every pixel is placed according to the axes, so the
 * output runs top to bottom and left to right whatever the file's orientation.
 */
#include "base/image/codecs/codecs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace velumi::image::codecs {
namespace {

// Text lines up to an empty one, then the resolution line, e.g.
// "-Y 480 +X 640": the first axis runs slowest; "-Y" runs top to bottom,
// "+X" left to right. Pixels are RGBE: three mantissas sharing an exponent.
struct HdrHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Whether scan lines are rows; otherwise each one is a column of the image.
  bool y_first = true;
  bool y_down = true;    // "-Y"
  bool x_right = true;   // "+X"
  std::size_t data_offset = 0;
};

Result<HdrHeader> parse_hdr_header(Bytes b) {
  // The search for the header's end is confined to the first 64 KiB, so data without a blank line
  // is not scanned to its end.
  const std::string_view text(reinterpret_cast<const char*>(b.data()), std::min<std::size_t>(b.size(), 65536));
  const std::size_t blank = text.find("\n\n");
  if (blank == std::string_view::npos) return fail("Radiance HDR header is truncated");
  const std::size_t start = blank + 2, end = text.find('\n', start);
  if (end == std::string_view::npos) return fail("Radiance HDR header is truncated");
  const std::string_view line = text.substr(start, end - start);

  std::string_view fields[4];
  std::size_t at = 0;
  for (auto& field : fields) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t stop = std::min(line.find(' ', at), line.size());
    field = line.substr(at, stop - at);
    at = stop;
  }
  // The whole field must be a number that fits 32 bits: trailing characters, a sign or an empty
  // field are refused.
  auto number = [](std::string_view s, std::uint32_t& out) {
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && ptr == s.data() + s.size();
  };
  auto axis = [](std::string_view f) { return f.size() == 2 && (f[0] == '-' || f[0] == '+') && (f[1] == 'X' || f[1] == 'Y'); };
  std::uint32_t first = 0, second = 0;
  // The two axes must differ, so "-Y 480 +Y 640" is refused.
  if (!axis(fields[0]) || !axis(fields[2]) || fields[0][1] == fields[2][1] || !number(fields[1], first) ||
      !number(fields[3], second))
    return fail("Radiance HDR header is invalid: resolution line `{}`", line);
  HdrHeader h;
  h.y_first = fields[0][1] == 'Y';
  const std::string_view y_field = h.y_first ? fields[0] : fields[2], x_field = h.y_first ? fields[2] : fields[0];
  h.width = h.y_first ? second : first;
  h.height = h.y_first ? first : second;
  h.y_down = y_field[0] == '-';
  h.x_right = x_field[0] == '+';
  h.data_offset = end + 1;
  return h;
}

// The shared exponent is biased by 128, and 8 more turns the mantissa into a fraction of 256.
// Mantissa 128 with exponent 129 gives 128 * 2^-7 = 1.0. Exponent 0 stands for black.
float rgbe_to_float(std::uint8_t mantissa, std::uint8_t exponent) {
  return exponent == 0 ? 0.0f : std::ldexp(static_cast<float>(mantissa), int{exponent} - 136);
}

// One scan line of `length` RGBE pixels into `out`; `at` advances past it.
// New files run-length code each component separately; old ones store flat
// pixels where (1, 1, 1, n) repeats the previous pixel.
Result<void> read_scanline(Bytes b, std::size_t& at, std::size_t length, std::uint8_t* out) {
  // A line coded by component starts with 2, 2 and its length in big-endian order, so 640 pixels
  // start with 2, 2, 2, 128. Anything else is read as flat pixels.
  const bool component_rle = length >= 8 && length <= 0x7FFF && b.size() - at >= 4 && b[at] == 2 && b[at + 1] == 2 &&
                             (std::size_t{b[at + 2]} << 8 | b[at + 3]) == length;
  if (component_rle) {
    at += 4;
    for (int c = 0; c < 4; ++c) {
      for (std::size_t x = 0; x < length;) {
        if (at >= b.size()) return fail("Radiance HDR data is truncated");
        // Above 128 the count is a run: 131 repeats the next byte three times, while 5 is followed
        // by five literal bytes. A count must be non-zero and stay inside the line; runs do not
        // carry over into the next component.
        std::size_t count = b[at++];
        const bool run = count > 128;
        if (run) count -= 128;
        if (count == 0 || count > length - x) return fail("Radiance HDR data is damaged: bad run length");
        if (b.size() - at < (run ? 1 : count)) return fail("Radiance HDR data is truncated");
        for (std::size_t k = 0; k < count; ++k, ++x) out[4 * x + c] = run ? b[at] : b[at + k];
        at += run ? 1 : count;
      }
    }
    return {};
  }
  unsigned shift = 0;
  for (std::size_t x = 0; x < length;) {
    if (b.size() - at < 4) return fail("Radiance HDR data is truncated");
    const std::uint8_t* p = &b[at];
    at += 4;
    if (p[0] == 1 && p[1] == 1 && p[2] == 1) {
      if (x == 0) return fail("Radiance HDR data is damaged: repeat before the first pixel");
      // Consecutive repeat markers form one count, lowest byte first: 4 and then 2 repeat the
      // pixel 4 + 2 * 256 = 516 times. From the fourth marker on, the rest of the line is filled
      // instead of shifting further; the loop stops at the line's end in either case.
      const std::size_t repeat = shift < 24 ? std::size_t{p[3]} << shift : length;
      for (std::size_t k = 0; k < repeat && x < length; ++k, ++x) std::memcpy(out + 4 * x, out + 4 * (x - 1), 4);
      shift += 8;
      continue;
    }
    std::memcpy(out + 4 * x, p, 4);
    ++x;
    // A literal pixel ends the sequence of markers, so the next repeat count starts at its lowest
    // byte again.
    shift = 0;
  }
  return {};
}

}  // namespace

Result<ImageHeader> read_hdr_header(Bytes b) {
  const HdrHeader h = VELUMI_TRY_VALUE(parse_hdr_header(b));
  return ImageHeader{h.width, h.height, 12};  // RGB in 32-bit floats
}

Result<DecodedImage> decode_hdr(Bytes b, std::uint64_t) {
  const HdrHeader h = VELUMI_TRY_VALUE(parse_hdr_header(b));
  DecodedImage image{h.width, h.height, {ColorLayout::rgb, ChannelType::f32}, {}};
  image.pixels.resize(image.row_bytes() * h.height);
  auto* out = reinterpret_cast<float*>(image.pixels.data());
  // When X comes first in the resolution line, there are `width` scan lines of `height` pixels
  // each.
  const std::size_t lines = h.y_first ? h.height : h.width, length = h.y_first ? h.width : h.height;
  std::vector<std::uint8_t> scanline(length * 4);
  std::size_t at = h.data_offset;
  for (std::size_t s = 0; s < lines; ++s) {
    VELUMI_TRY(read_scanline(b, at, length, scanline.data()));
    for (std::size_t p = 0; p < length; ++p) {
      // `s` counts along the slow axis and `p` along the fast one. Reversed axes are mirrored:
      // with "+Y 480" the first line lands on row 479.
      std::size_t x = h.y_first ? p : s, y = h.y_first ? s : p;
      if (!h.x_right) x = h.width - 1 - x;
      if (!h.y_down) y = h.height - 1 - y;
      const std::uint8_t* rgbe = &scanline[4 * p];
      float* dst = out + (y * h.width + x) * 3;
      for (int c = 0; c < 3; ++c) dst[c] = rgbe_to_float(rgbe[c], rgbe[3]);
    }
  }
  return image;
}

}  // namespace velumi::image::codecs
