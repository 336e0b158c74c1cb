/*
 * Turns netpbm bytes into an image header or a decoded image. Both entry points parse the header
 * afresh through parse_pnm_header, which hands P7 to parse_pam_header and reads the numbers of the
 * other kinds itself with a TextCursor. decode_pnm then picks a loop by kind, walks the bytes from
 * data_offset on and passes each sample through one lambda that scales and stores it. A maxval
 * above 255 makes samples two bytes wide, in the size estimate as well as in the pixels.
 */
#include "base/image/codecs/codecs.h"

#include <optional>
#include <string_view>

namespace velumi::image::codecs {
namespace {

// The netpbm family: P1/P4 bitmaps (1 is black), P2/P5 grey, P3/P6 RGB
// (P1 to P3 in decimal text, P4 to P6 binary), and P7, the arbitrary map
// with a header of keyword lines and 1 to 4 channels.
struct PnmHeader {
  char kind = '6';
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Channels per pixel, not bits.
  unsigned depth = 1;
  std::uint32_t maxval = 255;
  std::size_t data_offset = 0;
};

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads text tokens and numbers, skipping whitespace and # comments.
struct TextCursor {
  Bytes b;
  std::size_t at;

  void skip_space_and_comments() {
    while (at < b.size()) {
      if (is_space(b[at])) { ++at; continue; }
      if (b[at] == '#') {
        while (at < b.size() && b[at] != '\n' && b[at] != '\r') ++at;
        continue;
      }
      break;
    }
  }
  // Gives nullopt at the end of the data, on a non-digit such as a minus sign, and above 32 bits.
  // On success the cursor rests on the first byte after the digits, which parse_pnm_header needs
  // to find the start of binary data.
  std::optional<std::uint32_t> number() {
    skip_space_and_comments();
    if (at >= b.size() || b[at] < '0' || b[at] > '9') return std::nullopt;
    std::uint64_t value = 0;
    while (at < b.size() && b[at] >= '0' && b[at] <= '9') {
      value = value * 10 + (b[at++] - '0');
      // Tested after each digit, so the 64-bit value stays far from overflowing however long the
      // digit run is.
      if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
  }
  std::string_view line() {
    const std::size_t start = at;
    while (at < b.size() && b[at] != '\n') ++at;
    std::string_view text(reinterpret_cast<const char*>(b.data()) + start, at - start);
    if (at < b.size()) ++at;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
  }
};

Result<PnmHeader> parse_pam_header(Bytes b) {
  // Depth and maxval start at 0 so that a missing keyword is noticed: DEPTH by the check after the
  // loop, MAXVAL by the range check in parse_pnm_header.
  PnmHeader h{'7', 0, 0, 0, 0, 0};
  TextCursor cursor{b, 3};
  bool ended = false;
  while (cursor.at < b.size()) {
    std::string_view line = cursor.line();
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find_first_of(" \t");
    const std::string_view key = line.substr(0, space);
    // line() has already stepped over the newline, so the cursor now stands on the first sample
    // byte.
    if (key == "ENDHDR") { ended = true; break; }
    // Its value is text and would fail as a number. The channel layout follows from DEPTH alone.
    if (key == "TUPLTYPE") continue;
    // The cursor sees only this line, so a keyword without a value fails instead of taking a
    // number from the next line.
    TextCursor value{Bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), key.size()};
    const auto number = value.number();
    if (!number) return fail("PNM header is invalid: bad value in `{}`", line);
    if (key == "WIDTH") h.width = *number;
    else if (key == "HEIGHT") h.height = *number;
    else if (key == "DEPTH") h.depth = *number;
    else if (key == "MAXVAL") h.maxval = *number;
    else return fail("PNM header is invalid: unknown keyword `{}`", key);
  }
  if (!ended) return fail("PNM header is truncated");
  if (h.depth < 1 || h.depth > 4) return fail("PNM header is invalid: depth {}", h.depth);
  h.data_offset = cursor.at;
  return h;
}

Result<PnmHeader> parse_pnm_header(Bytes b) {
  if (b.size() < 3 || !is_space(b[2])) return fail("PNM header is truncated");
  const char kind = static_cast<char>(b[1]);
  PnmHeader h;
  if (kind == '7') {
    h = VELUMI_TRY_VALUE(parse_pam_header(b));
  } else {
    h.kind = kind;
    h.depth = (kind == '3' || kind == '6') ? 3 : 1;
    TextCursor cursor{b, 2};
    const auto width = cursor.number(), height = cursor.number();
    if (!width || !height) return fail("PNM header is truncated");
    h.width = *width;
    h.height = *height;
    // Bitmaps have no maximum in their header. With 1 here, the general scaling maps samples 0 and
    // 1 to 0 and 255.
    if (kind == '1' || kind == '4') {
      h.maxval = 1;
    } else {
      const auto maxval = cursor.number();
      if (!maxval) return fail("PNM header is truncated");
      h.maxval = *maxval;
    }
    // Binary data starts after exactly one whitespace byte.
    if (cursor.at >= b.size() || !is_space(b[cursor.at])) {
      if (kind >= '4') return fail("PNM header is truncated");
    }
    // In binary kinds, skipping more than one byte would swallow samples that happen to equal a
    // whitespace code, such as 10 or 32.
    h.data_offset = cursor.at + 1;
  }
  // Holds for P7 too. Zero would divide by zero when samples are scaled, and more than 65535 would
  // not fit two bytes.
  if (h.maxval < 1 || h.maxval > 65535) return fail("PNM header is invalid: maximum value {}", h.maxval);
  return h;
}

// Both header parsers yield depths from 1 to 4, so the default case means 4.
ColorLayout layout_of(unsigned depth) {
  switch (depth) {
    case 1: return ColorLayout::grey;
    case 2: return ColorLayout::grey_alpha;
    case 3: return ColorLayout::rgb;
    default: return ColorLayout::rgba;
  }
}

}  // namespace

Result<ImageHeader> read_pnm_header(Bytes b) {
  const PnmHeader h = VELUMI_TRY_VALUE(parse_pnm_header(b));
  return ImageHeader{h.width, h.height, h.depth * (h.maxval > 255 ? 2u : 1u)};
}

Result<DecodedImage> decode_pnm(Bytes b, std::uint64_t) {
  const PnmHeader h = VELUMI_TRY_VALUE(parse_pnm_header(b));
  const bool wide = h.maxval > 255;
  DecodedImage image{h.width, h.height, {layout_of(h.depth), wide ? ChannelType::u16 : ChannelType::u8}, {}};
  const std::size_t samples = std::size_t{h.width} * h.height * h.depth;
  image.pixels.resize(samples * (wide ? 2 : 1));
  const std::uint32_t full = wide ? 65535 : 255;
  // Samples are scaled from 0…maxval to the channel's full range; bitmaps
  // store 1 for black.
  auto put = [&](std::size_t i, std::uint32_t v) -> bool {
    if (v > h.maxval) return false;
    // Adding half of maxval rounds to nearest: with maxval 31, sample 3 gives (765 + 15) / 31 =
    // 25, where plain division gives 24. The largest sum, 65535 * 65535 + 32767 = 4294868992,
    // still fits 32 bits.
    const std::uint32_t scaled = (v * full + h.maxval / 2) / h.maxval;
    if (wide) reinterpret_cast<std::uint16_t*>(image.pixels.data())[i] = static_cast<std::uint16_t>(scaled);
    else image.pixels[i] = static_cast<std::uint8_t>(scaled);
    return true;
  };
  // A text file that ends right after its header has an offset one past the end, which subspan
  // must not be given.
  const Bytes data = b.subspan(std::min(h.data_offset, b.size()));
  switch (h.kind) {
    case '1': {
      // P1 digits may stand without spaces, so `0110` is four samples. TextCursor::number would
      // read it as one, hence the scan by single characters.
      std::size_t at = 0;
      for (std::size_t i = 0; i < samples; ++i) {
        while (at < data.size() && (is_space(data[at]) || data[at] == '#')) {
          if (data[at] == '#') while (at < data.size() && data[at] != '\n') ++at;
          else ++at;
        }
        if (at >= data.size()) return fail("PNM data is truncated");
        if (data[at] != '0' && data[at] != '1') return fail("PNM data is invalid: `{}` in a bitmap", char(data[at]));
        put(i, data[at++] == '0' ? 1 : 0);
      }
      break;
    }
    case '2':
    case '3': {
      TextCursor cursor{data, 0};
      for (std::size_t i = 0; i < samples; ++i) {
        const auto v = cursor.number();
        if (!v) return fail("PNM data is truncated or invalid");
        if (!put(i, *v)) return fail("PNM data is invalid: sample {} above the maximum {}", *v, h.maxval);
      }
      break;
    }
    case '4': {
      // Each row is padded to a whole byte: 10 pixels take 17 / 8 = 2 bytes.
      const std::size_t row = (std::size_t{h.width} + 7) / 8;
      if (data.size() / row < h.height) return fail("PNM data is truncated");
      for (std::uint32_t y = 0; y < h.height; ++y)
        for (std::uint32_t x = 0; x < h.width; ++x) {
          // The leftmost pixel is the highest bit. Pixel 10 is in byte 1, shifted down by 7 - 2 =
          // 5.
          const bool black = (data[y * row + x / 8] >> (7 - x % 8)) & 1;
          put(std::size_t{y} * h.width + x, black ? 0 : 1);
        }
      break;
    }
    default: {  // P5, P6, P7: big-endian samples
      const std::size_t sample_bytes = wide ? 2 : 1;
      if (data.size() / sample_bytes < samples) return fail("PNM data is truncated");
      for (std::size_t i = 0; i < samples; ++i) {
        // The high byte comes first whatever the machine's order: bytes 1 and 2 make 258.
        const std::uint32_t v = wide ? (std::uint32_t{data[2 * i]} << 8 | data[2 * i + 1]) : data[i];
        if (!put(i, v)) return fail("PNM data is invalid: sample {} above the maximum {}", v, h.maxval);
      }
      break;
    }
  }
  return image;
}

}  // namespace velumi::image::codecs
