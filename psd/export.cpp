/*
 * Turns one page's images and text nodes into the bytes of a layered image file. Data moves in
 * stages: the page becomes a bottom-first list of RGBA layers, each layer is packed into channel
 * data plus a metadata block, the canvas is flattened and packed row by row, and the pieces then
 * go to a sink in file order. Packing has to finish first because the layer records at the front
 * state the lengths of channel data that follows them. Fallible steps return a PsdResult that
 * callers pass upward, and failed allocations are converted to the same error type. Borrowed page
 * images are held through non-owning pointers, so they must outlive the call.
 */
#include "psd/export.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "base/image/crop.h"
#include "base/image/grey.h"
#include "base/text/unicode_trim.h"
#include "base/text/utf8.h"
#include "psd/byte_writer.h"
#include "psd/descriptor.h"
#include "psd/layer_bounds.h"

namespace velumi::psd {

namespace {

constexpr std::array<unsigned, 4> kRgbaPositions{0, 1, 2, 3};

using bytes::pad_to_4;
using bytes::put_i32;
using bytes::put_tag;
using bytes::put_u16;
using bytes::put_u32;
using bytes::put_u8;

// The image as 8-bit RGBA, borrowed when it already is.
std::shared_ptr<const image::DecodedImage> as_rgba8(const image::DecodedImage& source) {
  // The shared_ptr aliases an empty owner, so it points at `source` without a reference count and
  // frees nothing. The caller must keep `source` alive for as long as the result is used.
  if (source.format == image::kRgba8) return {std::shared_ptr<void>(), &source};
  return std::make_shared<const image::DecodedImage>(image::to_rgba8(source));
}

// Runs `make`, turning a failed allocation into an error that names the
// layer and its size instead of ending the process.
template <class Make>
auto allocating(std::string_view layer, std::int64_t width, std::int64_t height, Make&& make)
    -> PsdResult<decltype(make())> {
  // Both handlers are empty on purpose: control falls out of the try block to the error return
  // below. An exception of any other type still propagates to the caller.
  try {
    return make();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(PsdExportError::out_of_memory(std::string(layer), width, height));
}

// A fully transparent RGBA image; fails when its size does not fit memory.
PsdResult<std::shared_ptr<const image::DecodedImage>> transparent_rgba8(std::string_view layer, std::uint32_t width,
                                                                        std::uint32_t height) {
  const std::optional<std::uint64_t> bytes = checked_image_bytes(width, height, 4);
  // The limit test comes before the cast to size_t in the lambda, so a size too large for this
  // platform becomes an error rather than being cut to a smaller number.
  if (!bytes || *bytes > std::vector<std::uint8_t>().max_size())
    return std::unexpected(PsdExportError::out_of_memory(std::string(layer), width, height));
  return allocating(layer, width, height, [&] {
    auto blank = std::make_shared<image::DecodedImage>();
    blank->width = width;
    blank->height = height;
    blank->format = image::kRgba8;
    blank->pixels.assign(static_cast<std::size_t>(*bytes), 0);
    return std::shared_ptr<const image::DecodedImage>(std::move(blank));
  });
}

// The pixels of a text layer's sprite under `rect`, or a transparent `rect`
// without a sprite (or where the sprite does not reach).
PsdResult<std::shared_ptr<const image::DecodedImage>> text_layer_pixels(std::string_view layer,
                                                                        const image::DecodedImage* sprite,
                                                                        std::int32_t left, std::int32_t top,
                                                                        const LayerRect& rect) {
  if (sprite != nullptr) {
    // Offset of the visible rectangle inside the sprite, taken in 64 bits because the difference
    // of two 32-bit values may not fit in 32. A sprite at left -10 whose visible part starts at
    // canvas column 0 gives dx = 10, so the crop starts at its column 10.
    const std::int64_t dx = std::int64_t{rect.left} - left, dy = std::int64_t{rect.top} - top;
    // An unclipped sprite takes this shortcut, which can borrow its pixels; the crop below makes
    // new ones.
    if (dx == 0 && dy == 0 && rect.width == sprite->width && rect.height == sprite->height)
      return allocating(layer, rect.width, rect.height, [&] { return as_rgba8(*sprite); });
    if (dx >= 0 && dy >= 0 && dx < sprite->width && dy < sprite->height)
      return allocating(layer, rect.width, rect.height, [&] {
        // Cropping comes before conversion, so only the visible part is converted to RGBA.
        const image::DecodedImage cropped = image::crop_image(*sprite, static_cast<std::uint32_t>(dx),
                                                           static_cast<std::uint32_t>(dy), rect.width, rect.height);
        return std::shared_ptr<const image::DecodedImage>(
            std::make_shared<const image::DecodedImage>(image::to_rgba8(cropped)));
      });
  }
  return transparent_rgba8(layer, rect.width, rect.height);
}

// A mask as opaque grey: every grey value v becomes (v, v, v, 255).
std::shared_ptr<const image::DecodedImage> grey_mask_as_rgba8(const image::DecodedImage& mask) {
  // Borrowed when already 8-bit grey; otherwise grey (with alpha) of RGBA.
  image::DecodedImage converted;
  const image::DecodedImage* source = &mask;
  if (!(mask.format == image::kGrey8)) {
    converted = image::to_grey(image::to_rgba8(mask));
    source = &converted;
  }
  const image::DecodedImage& grey = *source;
  // The distance in bytes from one grey value to the next. Any further channel, such as alpha, is
  // stepped over and does not reach the result.
  const unsigned step = grey.format.channels();
  auto rgba = std::make_shared<image::DecodedImage>();
  rgba->width = grey.width;
  rgba->height = grey.height;
  rgba->format = image::kRgba8;
  std::size_t count = std::size_t{grey.width} * grey.height;
  rgba->pixels.resize(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t v = grey.pixels[i * step];
    std::uint8_t* d = rgba->pixels.data() + i * 4;
    d[0] = d[1] = d[2] = v;
    d[3] = 255;
  }
  return rgba;
}

// Drops the fraction toward zero, so -3.7 becomes -3. NaN gives 0, and values beyond the range,
// infinities included, give the nearest limit. The comparison is done in double because the
// largest 32-bit integer has no exact float, and casting an out-of-range value would be undefined.
std::int32_t saturating_i32(float v) {
  if (std::isnan(v)) return 0;
  double t = std::trunc(static_cast<double>(v));
  if (t <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (t >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(t);
}

// Rounds a box side up to whole pixels, so 12.2 becomes 13. Zero, negative and NaN sides become 1,
// which keeps a text box without a sprite from having an empty side before it is clipped.
std::uint32_t box_side(float v) {
  if (std::isnan(v)) return 1;
  double c = std::ceil(static_cast<double>(v));
  if (c <= 0) return 1;
  if (c >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return std::max<std::uint32_t>(static_cast<std::uint32_t>(c), 1);
}

// Rejects zero, negatives, NaN and infinity, so that an unusable font size falls through to the
// next candidate in `text_type_data`.
bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// Paragraph alignment when the style names none: vertical text starts at
// the top; horizontal text with Latin letters and no CJK is centred.
std::uint8_t default_alignment(std::string_view text, bool vertical) {
  if (vertical) return 0;
  bool latin = false;
  // The loop has no increment of its own: `next_code_point` takes `pos` by reference and moves it
  // past the character it reads.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) latin = true;
    // Kana, CJK ideographs, Hangul syllables and halfwidth katakana settle the answer at once,
    // even after Latin letters. "Hello" gives 1, "Hello 世界" gives 0, and "123", having no Latin
    // letter, also gives 0.
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
        (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9D))
      return 0;
  }
  return latin ? 1 : 0;
}

// The editable type of the n-th text layer.
PsdTypeData text_type_data(const PsdTextLayer& layer, std::string_view trimmed, std::uint32_t n,
                           const std::vector<std::string>& font_names) {
  PsdTypeData t;
  // The direction the text was rendered in wins over the one found in the source; with neither,
  // the text is horizontal.
  const PsdTextDirection direction =
      layer.rendered_direction.value_or(layer.source_direction.value_or(PsdTextDirection::horizontal));
  t.vertical = direction == PsdTextDirection::vertical;

  const double x = layer.x;
  const double y = layer.y;
  const double w = layer.box_width;
  const double h = layer.box_height;
  // The first usable size wins: style, then prediction, then detection. Failing those, it is 0.7
  // of the shorter box side but at least 6, so a 200 by 40 box gives 28 and a 5 by 100 box gives 6
  // instead of 3.5. fmin and fmax ignore a NaN operand, so even a box with NaN sides ends at 6.
  if (layer.style && layer.style->font_size && positive_finite(*layer.style->font_size))
    t.font_size = *layer.style->font_size;
  else if (layer.prediction && positive_finite(layer.prediction->font_size_px))
    t.font_size = layer.prediction->font_size_px;
  else if (layer.detected_font_size && positive_finite(*layer.detected_font_size))
    t.font_size = *layer.detected_font_size;
  else
    t.font_size = std::fmax(0.7 * std::fmin(w, h), 6.0);

  if (layer.style) {
    // A style supplies the colour even when its font size was unusable, since the two are chosen
    // independently. A prediction has no alpha, so its colour is made opaque.
    t.color = layer.style->color;
  } else if (layer.prediction) {
    const auto& c = layer.prediction->text_color;
    t.color = {c[0], c[1], c[2], 255};
  }
  if (layer.style && layer.style->effect) {
    t.italic = layer.style->effect->italic;
    t.bold = layer.style->effect->bold;
  }

  double degrees = 0;
  if (layer.rotation_deg)
    degrees = *layer.rotation_deg;
  else if (layer.prediction)
    degrees = layer.prediction->angle_deg;
  // Degrees to radians. A rotation of 90 gives a matrix of about (0, 1, -1, 0), followed by the
  // box's top left corner as the translation.
  const double theta = degrees * 0.017453292519943295;
  t.transform = {std::cos(theta), std::sin(theta), -std::sin(theta), std::cos(theta), x, y};
  // Built from the raw float position and size, not from the clipped layer rectangle, so text that
  // runs off the canvas keeps its full box.
  t.bounds = {x, y, x + w, y + h};
  t.box_width = std::fmax(w, 1.0);  // fmax also turns NaN into 1
  t.box_height = std::fmax(h, 1.0);

  if (layer.style && layer.style->text_align)
    t.alignment = *layer.style->text_align;
  else
    t.alignment = default_alignment(trimmed, t.vertical);
  t.text_index = static_cast<std::int32_t>(n);
  t.font_index = layer.font_index.value_or(0);
  t.font_names = font_names;
  t.text = std::string(trimmed);
  return t;
}

// Source-over in straight alpha of one pixel `s` onto `d`.
void blend_pixel(const std::uint8_t* s, std::uint8_t* d) {
  // The two extremes are handled without arithmetic: a transparent source leaves the destination
  // as it is, and an opaque one replaces all four bytes.
  if (s[3] == 0) return;
  if (s[3] == 255) {
    std::memcpy(d, s, 4);
    return;
  }
  float as = static_cast<float>(s[3]) / 255.0f;
  float ad = static_cast<float>(d[3]) / 255.0f;
  // Combined coverage of both pixels. The colour is weighted by each pixel's share and divided by
  // this, because the stored colours are not premultiplied. For a grey of 200 at alpha 128 over an
  // opaque 100, as is about 0.502 and a is 1, giving 150.2, stored as 150.
  float a = as + ad - as * ad;
  if (a == 0.0f) return;
  for (int c = 0; c < 3; ++c) {
    float v = ((static_cast<float>(s[c]) / 255.0f) * as + (static_cast<float>(d[c]) / 255.0f) * ad * (1.0f - as)) / a *
              255.0f;
    d[c] = static_cast<std::uint8_t>(v);
  }
  // Rounded, not truncated: in single precision as + 1 - as can come out just
  // under 1, and an opaque pixel must stay opaque under a translucent one.
  d[3] = static_cast<std::uint8_t>(std::lround(a * 255.0f));
}

// Draws row `y` of the canvas from `image` placed at (left, top), clipped.
void draw_row(const image::DecodedImage& rgba, std::int64_t left, std::int64_t top, std::uint32_t y,
              std::uint32_t width, std::uint8_t* row) {
  // The row inside the image that falls on canvas row `y`. It is negative above the image and at
  // least its height below it, and in both cases nothing is drawn.
  std::int64_t sy = static_cast<std::int64_t>(y) - top;
  if (sy < 0 || sy >= rgba.height) return;
  // Clips the span to the canvas on both sides. An image 10 wide at left -3 covers columns 0 to 6
  // and is read from its own column 3 on. If it lies wholly outside, x0 is not below x1 and the
  // loop does not run.
  std::int64_t x0 = std::max<std::int64_t>(left, 0);
  std::int64_t x1 = std::min<std::int64_t>(left + rgba.width, width);
  const std::uint8_t* src = rgba.pixels.data() + static_cast<std::size_t>(sy) * rgba.width * 4;
  for (std::int64_t x = x0; x < x1; ++x) blend_pixel(src + (x - left) * 4, row + x * 4);
}

// One row of the merged canvas.
void composite_row(const image::DecodedImage* rendered, std::span<const PsdLayer> layers, std::uint32_t y,
                   std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& row) {
  // The buffer is reused between rows, so it must be reset to transparent each time; otherwise
  // pixels of the previous row would show through where nothing is drawn.
  row.assign(std::size_t{width} * 4, 0);
  // A rendered page stands in for the whole layer stack, so the layers are not blended on top of
  // it. If its size differs from the canvas it is placed at the top left, clipped, and what it
  // does not cover stays transparent.
  if (rendered != nullptr) {
    if (rendered->width == width && rendered->height == height) {
      std::memcpy(row.data(), rendered->pixels.data() + std::size_t{y} * width * 4, row.size());
    } else {
      draw_row(*rendered, 0, 0, y, width, row.data());
    }
    return;
  }
  // Blending depends on order: the span is bottom first, so later layers cover earlier ones.
  for (const PsdLayer& layer : layers)
    if (!layer.hidden) draw_row(*layer.pixels, layer.left, layer.top, y, width, row.data());
}

// Builds the short layer name, whose length must fit in one byte, hence the limit of 255.
// Characters outside ASCII become a question mark, so "é1" turns into "?1"; layers with type data
// also carry the full name in Unicode.
std::string pascal_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  // One byte per character: UTF-8 sequences count as one character each.
  while (i < name.size() && out.size() < 255) {
    auto b = static_cast<unsigned char>(name[i]);
    // The sequence length is read from the lead byte alone. A stray continuation byte counts as
    // one character, and a sequence cut off at the end moves `i` past the size, which simply ends
    // the loop.
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    out.push_back(b < 0x80 ? static_cast<char>(b) : '?');
    i += len;
  }
  return out;
}

// What a layer needs once its pixels are packed: the compressed channels and the variable-length
// tail of its record. It does not refer back to the pixels, so these can be freed before the file
// is written.
struct EncodedLayer {
  std::vector<PsdChannel> channels;
  std::vector<std::uint8_t> extra;
};

// Packs the pixels and builds the extra data that ends the layer's record. The blocks are appended
// in file order, and each variable-size one is built and padded in its own buffer first so its
// length can be written ahead of it.
PsdResult<EncodedLayer> encode_layer(const PsdLayer& layer) {
  auto channels = packbits_encode(*layer.pixels, kRgbaPositions, layer.name);
  if (!channels) return std::unexpected(channels.error());
  EncodedLayer encoded{.channels = std::move(*channels), .extra = {}};
  auto& extra = encoded.extra;
  // Two zero lengths: the layer has no layer mask data and no blending ranges.
  put_u32(extra, 0);
  put_u32(extra, 0);
  std::string name = pascal_name(layer.name);
  // The padding is counted from the length byte, not from the first character: a 5-character name
  // takes 6 bytes and is padded to 8.
  std::size_t name_start = extra.size();
  put_u8(extra, static_cast<std::uint8_t>(name.size()));
  extra.insert(extra.end(), name.begin(), name.end());
  pad_to_4(extra, name_start);
  put_tag(extra, "8BIM");
  put_tag(extra, "lyid");
  put_u32(extra, 4);
  put_u32(extra, layer.id);
  if (layer.type_data) {
    // The name again in full, and the editable type.
    put_tag(extra, "8BIM");
    put_tag(extra, "luni");
    const std::u16string units = utf16_of(layer.name);
    bytes::Buffer unicode_name;
    // This counts UTF-16 code units, so a character outside the basic plane adds 2. Padding is
    // added after the count is written and is not part of it.
    put_u32(unicode_name, static_cast<std::uint32_t>(units.size()));
    for (char16_t unit : units) put_u16(unicode_name, unit);
    pad_to_4(unicode_name, 0);
    put_u32(extra, static_cast<std::uint32_t>(unicode_name.size()));
    extra.insert(extra.end(), unicode_name.begin(), unicode_name.end());

    auto block = write_type_tool_block(*layer.type_data);
    if (!block) return std::unexpected(block.error());
    // The block is padded before its size is taken, so the stated length includes the padding and
    // a reader lands exactly on the next block.
    pad_to_4(*block, 0);
    put_tag(extra, "8BIM");
    put_tag(extra, "TySh");
    put_u32(extra, static_cast<std::uint32_t>(block->size()));
    extra.insert(extra.end(), block->begin(), block->end());
  }
  pad_to_4(extra, 0);
  return encoded;
}

PsdResult<void> write_layer_record(std::vector<std::uint8_t>& out, const PsdLayer& layer,
                                   const EncodedLayer& encoded) {
  // The record stores edges as signed 32-bit values, so the right and bottom sums are made in 64
  // bits and tested before they are narrowed. The sizes in the error are capped at the same limit.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t w = layer.pixels->width;
  std::int64_t h = layer.pixels->height;
  if (w > kMax || h > kMax || layer.left + w > kMax || layer.top + h > kMax)
    return std::unexpected(
        PsdExportError::invalid_layer_bounds(layer.name, std::min(w, kMax), std::min(h, kMax)));
  put_i32(out, layer.top);
  put_i32(out, layer.left);
  put_i32(out, static_cast<std::int32_t>(layer.top + h));
  put_i32(out, static_cast<std::int32_t>(layer.left + w));
  put_u16(out, 4);
  // The length of each channel includes the 2-byte compression marker that precedes its data,
  // hence the added 2. It has to match what is later written for the channel, or a reader would
  // lose its place from there on.
  for (const PsdChannel& channel : encoded.channels) {
    put_u16(out, static_cast<std::uint16_t>(channel.id));
    put_u32(out, static_cast<std::uint32_t>(2 + channel.data.size()));
  }
  put_tag(out, "8BIM");
  // Normal blend mode, followed by full opacity and no clipping to the layer below.
  put_tag(out, "norm");
  put_u8(out, 255);
  put_u8(out, 0);
  // The two values differ only in the 0x02 bit, which marks the layer as not visible.
  put_u8(out, layer.hidden ? 0x0A : 0x08);
  put_u8(out, 0);
  put_u32(out, static_cast<std::uint32_t>(encoded.extra.size()));
  out.insert(out.end(), encoded.extra.begin(), encoded.extra.end());
  return {};
}

// The layer and mask section, handed to `sink` with its leading length:
// records first (kept in memory, small), then each layer's channel data,
// which is released as soon as it has been handed over.
struct LayerSection {
  std::vector<std::uint8_t> head;  // length, layer info length, count, records
  std::vector<EncodedLayer> layers;
  std::size_t padding = 0;
};

// Packs the layers first and writes the records second, since a record quotes packed lengths. Only
// the head is assembled here; the callers append the channel data, the padding and the closing
// zero length in that order, which is what the two totals assume.
PsdResult<LayerSection> build_layer_section(std::span<const PsdLayer> layers) {
  LayerSection section;
  section.layers.reserve(layers.size());
  for (const PsdLayer& layer : layers) {
    auto encoded = encode_layer(layer);
    if (!encoded) return std::unexpected(encoded.error());
    section.layers.push_back(std::move(*encoded));
  }
  std::vector<std::uint8_t> records;
  // The count is stored negated: 3 layers become -3, written as 0xFFFD. In this format a negative
  // count says that the first alpha channel of the merged image holds its transparency.
  put_u16(records, static_cast<std::uint16_t>(-static_cast<std::int32_t>(layers.size())));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto written = write_layer_record(records, layers[i], section.layers[i]);
    if (!written) return std::unexpected(written.error());
  }
  std::uint64_t info = records.size();
  for (const EncodedLayer& layer : section.layers)
    for (const PsdChannel& channel : layer.channels) info += 2 + channel.data.size();
  // Rounds the layer info up to a multiple of 4: a size of 10 needs 2 more bytes, and 12 needs
  // none because of the outer modulo.
  section.padding = (4 - info % 4) % 4;
  info += section.padding;
  // The total covers the 4-byte layer info length, the info itself and the 4-byte empty global
  // mask length. It is summed in 64 bits so that the limit test sees the true size before the
  // cast.
  std::uint64_t total = 4 + info + 4;
  if (total > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(PsdExportError::io("layer data exceeds the format's 4 GiB section limit"));
  put_u32(section.head, static_cast<std::uint32_t>(total));
  put_u32(section.head, static_cast<std::uint32_t>(info));
  section.head.insert(section.head.end(), records.begin(), records.end());
  return section;
}

// A zero side is reported as a missing base image; a side above the limit is reported with its
// dimensions.
PsdResult<void> check_canvas(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected(PsdExportError::missing_base_image());
  if (width > kMaxCanvasSide || height > kMaxCanvasSide)
    return std::unexpected(PsdExportError::unsupported_dimensions(width, height));
  return {};
}

// Flattens and packs the canvas with a single row buffer, so the uncompressed composite is not
// held in memory as a whole. Rows must go in from top to bottom, and `finish` consumes the
// encoder, so nothing can be added afterwards.
PsdResult<std::vector<PsdChannel>> encode_composite(const PsdDocument& document, std::span<const PsdLayer> layers,
                                                    std::string_view name) {
  std::shared_ptr<const image::DecodedImage> rendered;
  if (document.rendered_image != nullptr) rendered = as_rgba8(*document.rendered_image);
  PackBitsChannelEncoder encoder(document.width, document.height, std::string(name));
  std::vector<std::uint8_t> row;
  for (std::uint32_t y = 0; y < document.height; ++y) {
    composite_row(rendered.get(), layers, y, document.width, document.height, row);
    auto added = encoder.add_row(row);
    if (!added) return std::unexpected(added.error());
  }
  return std::move(encoder).finish();
}

// Each channel's data starts with a table of 2-byte packed row lengths, then holds the rows. Layer
// channels keep the two together, but the merged image needs the tables of all channels first and
// then all rows. With a height of 100, the split falls at byte 200. `height` must be the one the
// channels were packed with.
void append_merged_channels(std::vector<std::uint8_t>& out, std::span<const PsdChannel> channels,
                            std::uint32_t height) {
  put_u16(out, 1);
  for (const PsdChannel& channel : channels)
    out.insert(out.end(), channel.data.begin(), channel.data.begin() + std::size_t{height} * 2);
  for (const PsdChannel& channel : channels)
    out.insert(out.end(), channel.data.begin() + std::size_t{height} * 2, channel.data.end());
}

}  // namespace

// Three digits is a minimum, not a limit: the thousandth layer is named with "TL 1000".
std::string psd_text_layer_name(std::uint32_t n, std::string_view label) {
  return fmt::format("TL {:03} {}", n, label);
}

void write_psd_header(std::vector<std::uint8_t>& out, std::uint32_t width, std::uint32_t height) {
  put_tag(out, "8BPS");
  put_u16(out, 1);
  // Six reserved bytes that must be zero. The fields after them are the channel count, the height
  // before the width, the bits per channel and the RGB colour mode.
  out.insert(out.end(), 6, 0);
  put_u16(out, 4);
  put_u32(out, height);
  put_u32(out, width);
  put_u16(out, 8);
  put_u16(out, 3);
}

// Collects the page images first and the text layers above them. Ids stay 0 until the whole order
// is known, because they are positions in the final list.
PsdResult<std::vector<PsdLayer>> build_psd_layers(const PsdDocument& document, const PsdExportOptions& options) {
  std::vector<PsdLayer> layers;
  // Each image converted to RGBA (a grey mask to opaque grey) as it is added.
  auto add_image = [&](std::string name, const image::DecodedImage& source, bool grey, bool hidden) -> PsdResult<void> {
    auto pixels = allocating(name, source.width, source.height,
                             [&] { return grey ? grey_mask_as_rgba8(source) : as_rgba8(source); });
    if (!pixels) return std::unexpected(pixels.error());
    if ((*pixels)->width == 0 || (*pixels)->height == 0)
      return std::unexpected(PsdExportError::invalid_layer_bounds(name, (*pixels)->width, (*pixels)->height));
    layers.push_back({.name = std::move(name), .pixels = std::move(*pixels), .id = 0, .left = 0, .top = 0,
                      .hidden = hidden, .type_data = {}});
    return {};
  };
  const bool with_inpainted = options.include_inpainted && document.inpainted_image != nullptr;
  if (options.include_source && document.source_image != nullptr) {
    // The original is hidden when an inpainted image lies above it, and visible when it is the
    // only one of the two.
    if (auto r = add_image("Original Image", *document.source_image, false, with_inpainted); !r)
      return std::unexpected(r.error());
  }
  if (with_inpainted) {
    if (auto r = add_image("Inpainted", *document.inpainted_image, false, false); !r) return std::unexpected(r.error());
  }
  if (options.include_segment_mask && document.segment_mask != nullptr) {
    if (auto r = add_image("Segmentation Mask", *document.segment_mask, true, true); !r)
      return std::unexpected(r.error());
  }
  if (options.include_brush_mask && document.brush_mask != nullptr) {
    if (auto r = add_image("Brush Layer", *document.brush_mask, false, false); !r) return std::unexpected(r.error());
  }

  std::vector<PsdLayer> text_layers;
  // Counts only the text nodes that become layers. A node whose text is missing or blank is
  // skipped without using up a number, so the names stay consecutive.
  std::uint32_t n = 1;
  for (const PsdTextLayer& text_layer : document.text_layers) {
    const std::string_view text = trim_unicode_whitespace(text_layer.text ? std::string_view(*text_layer.text) : std::string_view());
    if (text.empty()) continue;
    // Stays null when the node has no key or the key is not found. The layer is then still made,
    // with transparent pixels the size of its box.
    const image::DecodedImage* sprite = nullptr;
    if (text_layer.sprite_key) {
      auto found = document.sprites.find(*text_layer.sprite_key);
      if (found != document.sprites.end()) sprite = found->second;
    }
    if (sprite != nullptr && (sprite->width == 0 || sprite->height == 0))
      return std::unexpected(PsdExportError::invalid_layer_bounds(text_layer.label, sprite->width, sprite->height));
    // The layer is the sprite's (or box's) overlap with the canvas; the type
    // data below keeps the whole box.
    const std::int32_t left = saturating_i32(text_layer.x), top = saturating_i32(text_layer.y);
    const LayerRect rect =
        sprite != nullptr
            ? clip_to_canvas(left, top, sprite->width, sprite->height, document.width, document.height)
            : clip_to_canvas(left, top, box_side(text_layer.box_width), box_side(text_layer.box_height),
                             document.width, document.height);
    const std::string name = psd_text_layer_name(n, text_layer.label);
    auto pixels = text_layer_pixels(name, sprite, left, top, rect);
    if (!pixels) return std::unexpected(pixels.error());
    std::optional<PsdTypeData> type_data;
    if (options.include_type_data) type_data = text_type_data(text_layer, text, n, document.font_names);
    text_layers.push_back({.name = name, .pixels = std::move(*pixels), .id = 0, .left = rect.left, .top = rect.top,
                           .hidden = false, .type_data = std::move(type_data)});
    ++n;
  }
  // The first text node goes in last and so ends up topmost, because the list runs from bottom to
  // top.
  for (auto it = text_layers.rbegin(); it != text_layers.rend(); ++it) layers.push_back(std::move(*it));
  for (std::size_t i = 0; i < layers.size(); ++i) layers[i].id = static_cast<std::uint32_t>(i + 1);
  return layers;
}

// Produces the same rows as `encode_composite`, but keeps the whole uncompressed canvas, width
// times height times 4 bytes.
image::DecodedImage composite_psd_layers(const PsdDocument& document, std::span<const PsdLayer> layers,
                                         std::uint32_t width, std::uint32_t height) {
  std::shared_ptr<const image::DecodedImage> rendered;
  if (document.rendered_image != nullptr) rendered = as_rgba8(*document.rendered_image);
  image::DecodedImage out;
  out.width = width;
  out.height = height;
  out.format = image::kRgba8;
  out.pixels.reserve(std::size_t{width} * height * 4);
  std::vector<std::uint8_t> row;
  for (std::uint32_t y = 0; y < height; ++y) {
    composite_row(rendered.get(), layers, y, width, height, row);
    out.pixels.insert(out.pixels.end(), row.begin(), row.end());
  }
  return out;
}

PsdResult<std::vector<std::uint8_t>> write_layer_and_mask_info(std::span<const PsdLayer> layers) {
  auto section = build_layer_section(layers);
  if (!section) return std::unexpected(section.error());
  // The head begins with the section's own 4-byte length, which is skipped here.
  std::vector<std::uint8_t> out(section->head.begin() + 4, section->head.end());
  for (const EncodedLayer& layer : section->layers)
    for (const PsdChannel& channel : layer.channels) {
      put_u16(out, 1);
      out.insert(out.end(), channel.data.begin(), channel.data.end());
    }
  out.insert(out.end(), section->padding, 0);
  put_u32(out, 0);
  return out;
}

PsdResult<void> write_merged_image_data(std::vector<std::uint8_t>& out, const image::DecodedImage& composite,
                                        std::string_view name) {
  auto channels = packbits_encode(composite, kRgbaPositions, name);
  if (!channels) return std::unexpected(channels.error());
  // The height comes from the composite itself, so the split between row counts and rows matches
  // how it was just packed.
  append_merged_channels(out, *channels, composite.height);
  return {};
}

namespace {

// Everything that can fail on the document is done before the first sink call. From then on only
// the sink or an allocation can fail, and pieces already handed over are not taken back.
PsdResult<void> write_checked_document(const PsdSink& sink, const PsdDocument& document,
                                       const PsdExportOptions& options) {
  auto layers = build_psd_layers(document, options);
  if (!layers) return std::unexpected(layers.error());
  auto section = build_layer_section(*layers);
  if (!section) return std::unexpected(section.error());
  auto merged = encode_composite(document, *layers, "Merged Composite");
  if (!merged) return std::unexpected(merged.error());
  // Must come after the composite is packed, as that step still reads the layers' pixels. The
  // section no longer needs them.
  layers->clear();  // converted pixels are no longer needed

  std::vector<std::uint8_t> piece;
  write_psd_header(piece, document.width, document.height);
  // The colour mode data and the image resources are both empty, so each is just a zero length.
  put_u32(piece, 0);
  put_u32(piece, 0);
  piece.insert(piece.end(), section->head.begin(), section->head.end());
  // Swapping with an empty vector gives the memory back, while clear would keep the capacity. The
  // same is done below for each channel as soon as it has been delivered.
  std::vector<std::uint8_t>().swap(section->head);
  if (auto ok = sink(piece); !ok) return ok;
  for (EncodedLayer& layer : section->layers) {
    for (PsdChannel& channel : layer.channels) {
      // Compression type 1, PackBits, in big-endian order; these are the 2 bytes already counted
      // in each channel's length in the records.
      const std::uint8_t compression[2] = {0, 1};
      if (auto ok = sink(compression); !ok) return ok;
      if (auto ok = sink(channel.data); !ok) return ok;
      std::vector<std::uint8_t>().swap(channel.data);
    }
  }
  // Closes the section: the zero bytes that round up the layer info, then an empty global mask
  // length.
  piece.assign(section->padding, 0);
  put_u32(piece, 0);
  if (auto ok = sink(piece); !ok) return ok;
  piece.clear();
  append_merged_channels(piece, *merged, document.height);
  return sink(piece);
}

}  // namespace

PsdResult<void> write_psd_document_to(const PsdSink& sink, const PsdDocument& document,
                                      const PsdExportOptions& options) {
  if (auto ok = check_canvas(document.width, document.height); !ok) return ok;
  // Layers allocate under their own names; what is left (encoded channels,
  // the composite) is the file's.
  auto written = allocating("the layered file", document.width, document.height,
                            [&] { return write_checked_document(sink, document, options); });
  if (!written) return std::unexpected(written.error());
  return *written;
}

PsdResult<void> write_psd_document(std::vector<std::uint8_t>& out, const PsdDocument& document,
                                   const PsdExportOptions& options) {
  // The file is gathered in a separate buffer, so a failure halfway leaves nothing partial in
  // `out`. The price is that two copies exist for a moment at the end.
  std::vector<std::uint8_t> file;
  auto written = write_psd_document_to(
      [&](std::span<const std::uint8_t> bytes) -> PsdResult<void> {
        // A failed allocation here needs no handler of its own: the sink runs inside the guarded
        // call in `write_psd_document_to`, which turns it into an error.
        file.insert(file.end(), bytes.begin(), bytes.end());
        return {};
      },
      document, options);
  if (!written) return written;
  auto appended = allocating("the layered file", document.width, document.height, [&] {
    out.insert(out.end(), file.begin(), file.end());
    // The value is not used; the helper wraps whatever the lambda returns and so needs something
    // other than void.
    return true;
  });
  if (!appended) return std::unexpected(appended.error());
  return {};
}

}  // namespace velumi::psd
