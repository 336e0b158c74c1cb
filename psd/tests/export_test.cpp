/*
 * Exercises the layered file writer from its inputs to the finished file. Each test sets up a
 * `PsdDocument` that points at images owned by the test, so those must outlive every call that
 * uses it. `build_psd_layers` turns the document into a list of layers from bottom to top, which
 * is checked directly or passed on to the compositor or the layer writer. Other tests call the
 * full writer and look at its bytes, its errors or its behaviour when memory is short. The last
 * one has outside programs read the file back.
 */
#include "psd/export.h"

#include "psd/descriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "base/tests/address_space_cap.h"
#include "psd/tests/big_endian_at.h"

namespace velumi::psd {
namespace {

// The product is taken in `size_t`, since two u32 sides could wrap.
image::DecodedImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  image::DecodedImage img{.width = w, .height = h, .format = image::kRgba8, .pixels = {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.pixels.insert(img.pixels.end(), px.begin(), px.end());
  return img;
}

// A small page: a gradient source with a transparent corner.
image::DecodedImage gradient(std::uint32_t w, std::uint32_t h) {
  image::DecodedImage img{.width = w, .height = h, .format = image::kRgba8, .pixels = {}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Only the alpha of the 2 × 2 corner is cleared; its colours stay. Red wraps at x = 13, as
      // 260 does not fit a byte, but the pixels the tests look at lie before that.
      bool clear = x < 2 && y < 2;
      img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(x * 20), static_cast<std::uint8_t>(y * 30),
                                           static_cast<std::uint8_t>(x + y), static_cast<std::uint8_t>(clear ? 0 : 255)});
    }
  return img;
}

// Sets only the label, the text and the box. Style, sprite and direction keep their defaults until
// a test fills them in.
PsdTextLayer text_layer(std::string label, std::string text, float x, float y, float w, float h) {
  PsdTextLayer layer;
  layer.label = std::move(label);
  layer.text = std::move(text);
  layer.x = x;
  layer.y = y;
  layer.box_width = w;
  layer.box_height = h;
  return layer;
}

// A zero side is reported as missing image data although a source image is set. The 42 in the
// buffer must still be there alone after each failure.
TEST(PsdWriter, CanvasSizesOutsideTheFormatFailAndLeaveTheBufferAlone) {
  image::DecodedImage source = solid(1, 1, {1, 2, 3, 255});
  struct Case {
    std::uint32_t width, height;
    const char* message;
  } cases[] = {
      {0, 100, "document is missing base image data"},
      {100, 0, "document is missing base image data"},
      {30001, 10, "classic PSD only supports dimensions up to 30000x30000, got 30001x10"},
      {10, 40000, "classic PSD only supports dimensions up to 30000x30000, got 10x40000"},
  };
  for (const Case& c : cases) {
    PsdDocument doc{.width = c.width, .height = c.height, .source_image = &source};
    std::vector<std::uint8_t> out{42};
    auto written = write_psd_document(out, doc, {});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_EQ(out, std::vector<std::uint8_t>{42});
  }
}

// The largest canvas is written, and row by row: the full-size composite
// (3.6 GB as RGBA) is never held.
TEST(PsdWriter, TheLargestCanvasIsWrittenWithoutHoldingItWhole) {
  // The source is far smaller than the canvas, which must not stop the write.
  image::DecodedImage source = solid(4, 4, {9, 9, 9, 255});
  PsdDocument doc{.width = 30000, .height = 30000, .source_image = &source};
  std::uint64_t total = 0;
  std::vector<std::uint8_t> head;
  auto written = write_psd_document_to(
      [&](std::span<const std::uint8_t> bytes) -> PsdResult<void> {
        // The sink may get the file in pieces of any size, so bytes are collected until the
        // 26-byte header is complete.
        if (head.size() < 26) head.insert(head.end(), bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 26));
        total += bytes.size();
        return {};
      },
      doc, {});
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(u32_at(head, 14), 30000u);
  EXPECT_EQ(u32_at(head, 18), 30000u);
  // Two count bytes for each row of four channels already make 240,000 bytes. The upper bound is
  // far below the unpacked size, so the rows must have been packed.
  EXPECT_GT(total, 30000u * 4 * 2);
  EXPECT_LT(total, 200'000'000u);
}

TEST(PsdWriter, LayersStackImagesThenTextNodesTopmostFirst) {
  image::DecodedImage source = gradient(8, 6);
  image::DecodedImage inpainted = solid(8, 6, {200, 200, 200, 255});
  image::DecodedImage mask{.width = 8, .height = 6, .format = image::kGrey8, .pixels = std::vector<std::uint8_t>(48, 77)};
  image::DecodedImage brush = solid(8, 6, {255, 0, 0, 128});
  PsdDocument doc{.width = 8, .height = 6, .source_image = &source, .segment_mask = &mask,
                  .inpainted_image = &inpainted, .brush_mask = &brush};
  // Node A starts at -3.7, cut to -3, and its width of 2.2 is rounded up to 3, so its right edge
  // is at 0. The second text holds only white space, including the ideographic space, and gets
  // neither a layer nor a number. B has no area and is given one pixel.
  doc.text_layers = {text_layer("A", " hello ", -3.7f, 1, 2.2f, 3), text_layer("blank", " \t\u3000", 0, 0, 1, 1),
                     text_layer("B", "b", 0, 0, 0, 0), text_layer("C", "c", 1, 1, 3, 3)};
  auto layers = build_psd_layers(doc, {});
  ASSERT_TRUE(layers.has_value());
  struct Expected {
    const char* name;
    bool hidden;
    std::int32_t left;
    std::uint32_t width, height;
  } expected[] = {
      {"Original Image", true, 0, 8, 6},   {"Inpainted", false, 0, 8, 6}, {"Segmentation Mask", true, 0, 8, 6},
      {"Brush Layer", false, 0, 8, 6},     {"TL 003 C", false, 1, 3, 3},  {"TL 002 B", false, 0, 1, 1},
      {"TL 001 A", false, 0, 1, 1},  // a box at x -3 of width 3 misses the canvas: its nearest pixel
  };
  // The list runs from bottom to top, so the text nodes appear in reverse and the first one lies
  // on top. Their numbers still follow the document order.
  ASSERT_EQ(layers->size(), std::size(expected));
  for (std::size_t i = 0; i < layers->size(); ++i) {
    const PsdLayer& layer = (*layers)[i];
    EXPECT_EQ(layer.name, expected[i].name);
    // Ids start at 1 and follow the position in the stack, not the number in the name.
    EXPECT_EQ(layer.id, i + 1) << layer.name;
    EXPECT_EQ(layer.hidden, expected[i].hidden) << layer.name;
    EXPECT_EQ(layer.left, expected[i].left) << layer.name;
    EXPECT_EQ(layer.pixels->width, expected[i].width) << layer.name;
    EXPECT_EQ(layer.pixels->height, expected[i].height) << layer.name;
  }
  // The grey value is copied into the colour channels and the alpha set to opaque.
  EXPECT_EQ((*layers)[2].pixels->pixels[0], 77);
  EXPECT_EQ((*layers)[2].pixels->pixels[3], 255);
  // The number is padded to three digits but not cut to them.
  EXPECT_EQ(psd_text_layer_name(1234, "x"), "TL 1234 x");

  // An RGBA mask becomes opaque grey by luma: red 255 gives 54.
  image::DecodedImage rgba_mask = solid(8, 6, {255, 0, 0, 255});
  doc.segment_mask = &rgba_mask;
  auto from_rgba = build_psd_layers(doc, {});
  ASSERT_TRUE(from_rgba.has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((*from_rgba)[2].pixels->pixels.begin(), (*from_rgba)[2].pixels->pixels.begin() + 4),
            (std::vector<std::uint8_t>{54, 54, 54, 255}));

  // Without an inpainted image the source is visible.
  PsdExportOptions no_inpainted;
  no_inpainted.include_inpainted = false;
  auto plain = build_psd_layers(doc, no_inpainted);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)[0].hidden);
}

TEST(PsdWriter, CompositeDrawsVisibleLayersClippedOrTakesTheRenderedImage) {
  image::DecodedImage source = gradient(4, 3);
  // The alpha of 128 is about one half, so blending shows in the numbers checked below.
  image::DecodedImage sprite = solid(2, 2, {255, 0, 0, 128});
  PsdDocument doc{.width = 4, .height = 3, .source_image = &source};
  doc.sprites["s"] = &sprite;
  // The left edge of -1.5 is cut to -1, so only the second column of the sprite is on the canvas.
  auto node = text_layer("A", "x", -1.5f, 1, 2, 2);
  node.sprite_key = "s";
  doc.text_layers = {node};
  auto layers = build_psd_layers(doc, {});
  ASSERT_TRUE(layers.has_value());
  auto composite = composite_psd_layers(doc, *layers, 4, 3);
  // Captures `composite` by reference, so the same helper reads the new image after the assignment
  // further down. The row length of 4 fits both, as the canvas size does not change.
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = composite.pixels.data() + (std::size_t{y} * 4 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{0, 0, 0, 0}));      // transparent source pixel
  EXPECT_EQ(px(3, 2), (std::array<int, 4>{60, 60, 5, 255}));  // opaque source pixel as it is
  // The sprite's right column lands on x = 0 (left -1): 50 % red over the
  // opaque (0, 60, 2): colours truncated, the pixel stays opaque.
  EXPECT_EQ(px(0, 2), (std::array<int, 4>{128, 29, 0, 255}));
  EXPECT_EQ(px(1, 2), (std::array<int, 4>{20, 60, 3, 255}));

  // The rendered image replaces the layers, and being smaller than the canvas it leaves the
  // remaining pixels transparent.
  image::DecodedImage rendered = solid(2, 2, {7, 7, 7, 255});
  doc.rendered_image = &rendered;
  composite = composite_psd_layers(doc, *layers, 4, 3);
  EXPECT_EQ(px(1, 1), (std::array<int, 4>{7, 7, 7, 255}));
  EXPECT_EQ(px(2, 2), (std::array<int, 4>{0, 0, 0, 0}));
}

// A text box far larger than its page (a 2^31 side once wrapped the layer's
// byte count to 0 and crashed the writer) gives a layer of what lies on the
// canvas, cut from its sprite when it has one; the type keeps the whole box.
TEST(PsdWriter, TextLayersHoldOnlyTheCanvasPartOfTheirBox) {
  image::DecodedImage source = solid(8, 6, {9, 9, 9, 255});
  // Red holds the column and green the row, times ten, so the first pixel of a layer tells which
  // sprite pixel it was cut from.
  image::DecodedImage sprite{.width = 4, .height = 4, .format = image::kRgba8, .pixels = {}};
  for (std::uint8_t y = 0; y < 4; ++y)
    for (std::uint8_t x = 0; x < 4; ++x)
      sprite.pixels.insert(sprite.pixels.end(), {static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(y * 10), 0, 255});
  // In the third row the corner (-2.5, -1) is cut to (-2, -1), so two columns and one row of the
  // sprite are lost: 2 × 3 pixels remain, and the first is sprite pixel (2, 1), seen as 20, 10. In
  // the fourth the box starts at column 30 of a canvas 8 wide, which leaves one transparent pixel
  // at column 7. The last one is held to the nearest corner, column 0 and row 5.
  struct Row {
    const char* what;
    float x, y, w, h;
    bool with_sprite;
    std::int32_t left, top;
    std::uint32_t width, height;
    std::array<std::uint8_t, 4> first_pixel;
  } rows[] = {
      {"a box of 2^31 x 2^31", 0, 0, 2147483648.0f, 2147483648.0f, false, 0, 0, 8, 6, {0, 0, 0, 0}},
      {"a sprite reaching past the bottom right", 6, 4, 4, 4, true, 6, 4, 2, 2, {0, 0, 0, 255}},
      {"a sprite reaching past the top left", -2.5f, -1, 4, 4, true, 0, 0, 2, 3, {20, 10, 0, 255}},
      {"a sprite wholly off the canvas", 30, 2, 4, 4, true, 7, 2, 1, 1, {0, 0, 0, 0}},
      {"a box far below and left", -1e9f, 1e9f, 5, 5, false, 0, 5, 1, 1, {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PsdDocument doc{.width = 8, .height = 6, .source_image = &source};
    doc.sprites["s"] = &sprite;
    auto node = text_layer("A", "x", row.x, row.y, row.w, row.h);
    if (row.with_sprite) node.sprite_key = "s";
    doc.text_layers = {node};
    auto layers = build_psd_layers(doc, {});
    ASSERT_TRUE(layers.has_value()) << layers.error().message();
    ASSERT_EQ(layers->size(), 2u);
    // The text layer is the topmost and so the last; the other one is the source image.
    const PsdLayer& layer = layers->back();
    EXPECT_EQ(layer.left, row.left);
    EXPECT_EQ(layer.top, row.top);
    ASSERT_EQ(layer.pixels->width, row.width);
    ASSERT_EQ(layer.pixels->height, row.height);
    ASSERT_EQ(layer.pixels->pixels.size(), std::size_t{row.width} * row.height * 4);
    EXPECT_EQ((std::array{layer.pixels->pixels[0], layer.pixels->pixels[1], layer.pixels->pixels[2],
                          layer.pixels->pixels[3]}),
              row.first_pixel);
    ASSERT_TRUE(layer.type_data);
    // The type keeps the unclipped edge, worked out in double from the floats: 2^31 in the first
    // row.
    EXPECT_EQ(layer.type_data->bounds[2], double(row.x) + double(row.w));
    EXPECT_EQ(layer.type_data->transform[5], double(row.y));

    std::vector<std::uint8_t> file;
    auto written = write_psd_document(file, doc, {});
    ASSERT_TRUE(written.has_value()) << written.error().message();
    // The limit of 64 KiB would not hold if the size of the file followed the box instead of the
    // canvas.
    EXPECT_LT(file.size(), std::size_t{64} << 10);
  }
}

// Writes a 30000 x 30000 page with one canvas-sized text layer (3.6 GB)
// under an address space limited to 512 MB more than in use, and exits 0
// when the write failed with the error naming that layer.
[[noreturn]] void write_canvas_sized_layer_in_little_memory() {
  // Set before anything else is allocated. `std::exit` does not run the destructors of locals, so
  // the limit stays until the process ends.
  const velumi::testing::AddressSpaceCap cap(std::uint64_t{512} << 20);
  image::DecodedImage source = solid(1, 1, {1, 2, 3, 255});
  PsdDocument doc{.width = 30000, .height = 30000, .source_image = &source};
  doc.text_layers = {text_layer("A", "x", 0, 0, 30000, 30000)};
  std::vector<std::uint8_t> out;
  auto written = write_psd_document(out, doc, {});
  // The death test compares what the child process writes to stderr, so the message has to be
  // printed there.
  std::fprintf(stderr, "%s\n", written ? "written" : written.error().message().c_str());
  const bool named = !written && written.error().message() == "not enough memory for TL 001 A of 30000x30000 pixels";
  // Success also needs an empty buffer: a failed write must not leave part of a file behind.
  std::exit(named && out.empty() ? 0 : 1);
}

// A layer whose buffer cannot be had fails the write with an error naming
// it; the process goes on.
TEST(PsdWriterDeathTest, ALayerThatCannotBeAllocatedFailsTheWrite) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers need the address space this test takes away";
#endif
  // The fast style forks and runs the statement right in the child, so the memory limit does not
  // touch the process that runs the other tests.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(write_canvas_sized_layer_in_little_memory(), ::testing::ExitedWithCode(0),
              "not enough memory for TL 001 A");
}

TEST(PsdWriter, LayerInfoIsPaddedToFourAndNamesAreOneBytePerCharacter) {
  auto empty = write_layer_and_mask_info({});
  ASSERT_TRUE(empty.has_value());
  // No layers still give a layer info of 4 bytes, all zero, and then a four-byte zero length.
  EXPECT_EQ(*empty, (std::vector<std::uint8_t>{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}));

  auto pixels = std::make_shared<image::DecodedImage>(solid(1, 1, {1, 2, 3, 255}));
  // A name of ten characters but more bytes: é takes two in UTF-8 and the kanji three.
  PsdLayer layer{.name = "TL 001 \xC3\xA9t\xE6\x97\xA5", .pixels = pixels, .id = 1, .left = 0, .top = 0, .hidden = false};
  auto info = write_layer_and_mask_info(std::span(&layer, 1));
  ASSERT_TRUE(info.has_value());
  std::uint32_t li = u32_at(*info, 0);
  EXPECT_EQ(li % 4, 0u);
  // The length field, the layer info and the four bytes after it make up the whole output.
  EXPECT_EQ(info->size(), 4 + li + 4);
  std::string bytes(info->begin(), info->end());
  // The leading 0A is the name length of 10, counted in characters; each one outside ASCII has
  // become a single question mark.
  EXPECT_NE(bytes.find(std::string("\x0A") + "TL 001 ?t?"), std::string::npos);
  EXPECT_NE(bytes.find("8BIMlyid"), std::string::npos);
}

// The editable type of each text layer: which source wins for size,
// colour, angle, direction and alignment, and the numbering that skips
// blank nodes.
TEST(PsdWriter, TypeDataTakesEachValueFromTheFirstSourceThatHasIt) {
  image::DecodedImage source = solid(4, 4, {0, 0, 0, 255});
  PsdDocument doc{.width = 4, .height = 4, .source_image = &source};
  doc.font_names = {"AdobeInvisFont", "ArialMT", "Other"};
  // Sets size, colour, effect and alignment, all different from the prediction below, so a result
  // shows which source it came from.
  const PsdTextStyle styled{.font_size = 30.0f, .color = {1, 2, 3, 4}, .effect = PsdTextStyle::Effect{true, false},
                            .text_align = 2};
  const PsdFontPrediction predicted{.font_size_px = 20, .angle_deg = 45, .text_color = {9, 8, 7}};
  // Used for a size or side that is present but not usable.
  const float nan = std::numeric_limits<float>::quiet_NaN();

  // The description and the layer are followed by the expected type values, with the angle in
  // degrees.
  struct Case {
    const char* what;
    PsdTextLayer layer;
    double font_size;
    std::array<std::uint8_t, 4> color;
    double degrees;
    bool vertical;
    std::uint8_t alignment;
  };
  auto node = [&](std::string text, float w, float h) { return text_layer("n", std::move(text), 1.5f, 2.25f, w, h); };
  std::vector<Case> cases;
  {
    // Every source is filled in here. The style gives 30 over the predicted 20 and the detected
    // 10, and the rotation of 90 beats the predicted 45.
    auto l = node("Hello", 100, 20);
    l.style = styled;
    l.prediction = predicted;
    l.detected_font_size = 10;
    l.rotation_deg = 90;
    cases.push_back({"style wins", l, 30, {1, 2, 3, 4}, 90, false, 2});
  }
  {
    // A NaN size in the style passes the choice on to the prediction, while the colour of the same
    // style still counts, so each value is chosen by itself. Without an alignment in the style,
    // Latin text is centered.
    auto l = node("Hello", 100, 20);
    l.style = PsdTextStyle{.font_size = nan, .color = {5, 5, 5, 255}, .effect = std::nullopt, .text_align = std::nullopt};
    l.prediction = predicted;
    l.detected_font_size = 10;
    cases.push_back({"prediction size, its angle", l, 20, {5, 5, 5, 255}, 45, false, 1});
  }
  {
    // A negative predicted size is skipped like a missing one. The predicted colour has no alpha
    // and gets 255, and Japanese text stays at alignment 0.
    auto l = node("\xE6\x97\xA5\xE6\x9C\xAC", 100, 20);
    l.prediction = PsdFontPrediction{.font_size_px = -1, .angle_deg = 0, .text_color = {9, 8, 7}};
    l.detected_font_size = 15;
    cases.push_back({"detected size, predicted colour", l, 15, {9, 8, 7, 255}, 0, false, 0});
  }
  {
    // One kana among Latin letters is enough to keep the text from being centered.
    auto l = node("Hi \xEF\xBD\xB1", 100, 20);  // halfwidth katakana: not centred
    cases.push_back({"from the box", l, 14, {0, 0, 0, 255}, 0, false, 0});
  }
  {
    // The rendered direction wins over that of the source. Vertical Latin text is not centered,
    // and a box of 4 × 4 still gives the smallest size, 6.
    auto l = node("Hello", 4, 4);
    l.source_direction = PsdTextDirection::horizontal;
    l.rendered_direction = PsdTextDirection::vertical;
    cases.push_back({"at least 6, vertical", l, 6, {0, 0, 0, 255}, 0, true, 0});
  }
  {
    // The directions are the other way round, so again the rendered one decides. Digits and
    // punctuation alone do not count as Latin text for centering.
    auto l = node("123 !", 4, 4);
    l.source_direction = PsdTextDirection::vertical;
    l.rendered_direction = PsdTextDirection::horizontal;
    cases.push_back({"no letters", l, 6, {0, 0, 0, 255}, 0, false, 0});
  }

  for (const Case& c : cases) {
    doc.text_layers = {c.layer};
    // Set on the copy inside the document, so that each case also checks that the index and the
    // font list are passed through.
    doc.text_layers[0].font_index = 2;
    auto layers = build_psd_layers(doc, {});
    ASSERT_TRUE(layers.has_value()) << c.what;
    ASSERT_TRUE(layers->back().type_data.has_value()) << c.what;
    const PsdTypeData& t = *layers->back().type_data;
    EXPECT_DOUBLE_EQ(t.font_size, c.font_size) << c.what;
    EXPECT_EQ(t.color, c.color) << c.what;
    const double theta = c.degrees * 0.017453292519943295;
    // The exact comparison works because the expected entries use the same double arithmetic, and
    // 1.5 and 2.25 are exact as floats. The position is the unrounded one, not the whole pixel
    // where the layer starts.
    EXPECT_EQ(t.transform, (std::array<double, 6>{std::cos(theta), std::sin(theta), -std::sin(theta), std::cos(theta),
                                                  1.5, 2.25}))
        << c.what;
    EXPECT_EQ(t.vertical, c.vertical) << c.what;
    EXPECT_EQ(t.alignment, c.alignment) << c.what;
    EXPECT_EQ(t.font_index, 2u) << c.what;
    EXPECT_EQ(t.font_names, doc.font_names) << c.what;
  }
  EXPECT_TRUE(cases[0].layer.style->effect->italic);

  // Numbering skips blank nodes; the text is trimmed; the box keeps its
  // unrounded floats in the bounds and at least 1 as its size.
  doc.text_layers = {text_layer("A", "  first\n", 0.5f, 1, 2.25f, nan), text_layer("blank", "\u3000", 0, 0, 1, 1),
                     text_layer("B", "second", 0, 0, 0.5f, 3)};
  // Only the first node gets the style, so italic must appear in its type alone.
  doc.text_layers[0].style = styled;
  auto layers = build_psd_layers(doc, {});
  ASSERT_TRUE(layers.has_value());
  // Three layers: the source image and two text nodes. The blank node adds none.
  ASSERT_EQ(layers->size(), 3u);
  // The first node is the topmost layer, so A is at index 2 and B at index 1.
  const PsdTypeData& a = *(*layers)[2].type_data;
  const PsdTypeData& b = *(*layers)[1].type_data;
  EXPECT_EQ(a.text, "first");
  // B gets 2 although it is the third node in the document.
  EXPECT_EQ(a.text_index, 1);
  EXPECT_EQ(b.text_index, 2);
  EXPECT_TRUE(a.italic);
  EXPECT_FALSE(a.bold);
  EXPECT_FALSE(b.italic);
  EXPECT_EQ(a.font_index, 0u);
  EXPECT_EQ(a.bounds[0], 0.5);
  // 0.5 + 2.25, without rounding to whole pixels.
  EXPECT_EQ(a.bounds[2], 2.75);
  EXPECT_EQ(a.box_width, 2.25);
  // The height was NaN and falls back to the least size of 1.
  EXPECT_EQ(a.box_height, 1.0);
  // A width of 0.5 is raised to 1.
  EXPECT_EQ(b.box_width, 1.0);
  EXPECT_EQ(b.bounds[3], 3.0);

  PsdExportOptions pixels_only;
  pixels_only.include_type_data = false;
  // The same document without editable type: the layers stay, but neither the Unicode name nor the
  // type-tool block is written.
  auto plain = build_psd_layers(doc, pixels_only);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)[2].type_data.has_value());
  auto info = write_layer_and_mask_info(*plain);
  ASSERT_TRUE(info.has_value());
  std::string bytes(info->begin(), info->end());
  EXPECT_EQ(bytes.find("luni"), std::string::npos);
  EXPECT_EQ(bytes.find("TySh"), std::string::npos);
}

// A text layer's extra data: the Pascal name, the layer id, the full name
// in UTF-16 and the type-tool block, each padded to 4.
TEST(PsdWriter, TextLayersCarryTheirUnicodeNameAndTypeToolBlock) {
  image::DecodedImage source = solid(4, 4, {0, 0, 0, 255});
  PsdDocument doc{.width = 4, .height = 4, .source_image = &source};
  doc.font_names = {"AdobeInvisFont"};
  // é takes one UTF-16 unit and the emoji two, so the two forms of the name differ in length.
  doc.text_layers = {text_layer("\xC3\xA9\xF0\x9F\x98\x80", "x", 0, 0, 2, 2)};
  auto layers = build_psd_layers(doc, {});
  ASSERT_TRUE(layers.has_value());
  auto info = write_layer_and_mask_info(*layers);
  ASSERT_TRUE(info.has_value());
  const std::string bytes(info->begin(), info->end());
  // The short name has 9 characters: seven ASCII ones and a question mark each for é and the
  // emoji.
  EXPECT_NE(bytes.find("\x09TL 001 ??"), std::string::npos);
  const std::size_t luni = bytes.find("8BIMluni");
  ASSERT_NE(luni, std::string::npos);
  // "TL 001 " and é, then a surrogate pair: 10 units, 24 bytes.
  EXPECT_EQ(u32_at(*info, luni + 8), 24u);
  EXPECT_EQ(u32_at(*info, luni + 12), 10u);
  // The zero bytes before digits are written as \000, since a shorter octal escape would swallow
  // the digit behind it.
  EXPECT_EQ(bytes.substr(luni + 16, 20), std::string("\0T\0L\0 \0000\0000\0001\0 \0\xE9\xD8\x3D\xDE\x00", 20));
  // Signature and key take 8 bytes, the length 4 and the contents 24, so the next block starts 36
  // bytes on.
  const std::size_t tysh = luni + 36;
  EXPECT_EQ(bytes.substr(tysh, 8), "8BIMTySh");
  const std::uint32_t block_length = u32_at(*info, tysh + 8);
  EXPECT_EQ(block_length % 4, 0u);
  auto block = write_type_tool_block(*layers->back().type_data);
  ASSERT_TRUE(block.has_value());
  // The block in the file must equal the one written separately from the same type data. Comparing
  // inside `EXPECT_TRUE` keeps the binary bytes out of a failure report.
  EXPECT_TRUE(bytes.substr(tysh + 12, block_length) == std::string(block->begin(), block->end()));
}

// Reads a written file with an independent reader (psd-tools) and
// ImageMagick; both are Debian packages installed by scripts/setup.sh.
class PsdReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test runs at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("velumi-psd-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns what the command printed. The exit status is dropped, and a pipe that cannot be opened
  // gives an empty string, so a failure shows up when the caller compares the output.
  static std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    return out;
  }

  std::filesystem::path dir_;
};

TEST_F(PsdReaders, PsdToolsAndImageMagickReadLayersPixelsAndComposite) {
  image::DecodedImage source = gradient(40, 30);
  image::DecodedImage inpainted = solid(40, 30, {200, 190, 180, 255});
  image::DecodedImage sprite = solid(5, 4, {10, 20, 30, 255});
  PsdDocument doc{.width = 40, .height = 30, .source_image = &source, .inpainted_image = &inpainted};
  doc.sprites["sa"] = &sprite;
  // The three nodes cover different cases: A has a sprite and a font of its own, B is vertical
  // with two paragraphs and an emoji, and C is Japanese text with blanks to trim and the default
  // font.
  auto a = text_layer("A", "first", 3, 4, 5, 4);
  a.sprite_key = "sa";
  a.font_index = 2;
  auto b = text_layer("B", "second\nline \xF0\x9F\x98\x80 (x)", 10, 10, 6, 3);
  b.font_index = 1;
  b.rendered_direction = PsdTextDirection::vertical;
  doc.text_layers = {a, b, text_layer("C", " \xE6\x97\xA5\xE6\x9C\xAC ", 20, 20, 4, 4)};
  doc.font_names = {"AdobeInvisFont", "ArialMT", "NotoSansCJKjp-Regular"};
  std::vector<std::uint8_t> file;
  auto written = write_psd_document(file, doc, {});
  ASSERT_TRUE(written.has_value()) << written.error().message();
  auto psd_path = dir_ / "page.psd";
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before a reader starts.
  std::ofstream(psd_path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

  std::ofstream(dir_ / "check.py") << R"PY(
import sys
from psd_tools import PSDImage
psd = PSDImage.open(sys.argv[1])
print(psd.width, psd.height)
for layer in reversed(list(psd)):
    print(layer.name, layer.layer_id, layer.visible, layer.left, layer.top, layer.width, layer.height)
layers = list(psd)
src = layers[0].numpy('color')
print('source', [round(float(v) * 255) for v in src[2, 7]])
print('sprite', [round(float(v) * 255) for v in layers[-1].numpy()[0, 0]])
comp = psd.numpy()
print('composite', [round(float(v) * 255) for v in comp[2, 7][:3]])
def joined(text):  # the reader keeps surrogate pairs apart
    return text.encode('utf-16-be', 'surrogatepass').decode('utf-16-be')
for layer in reversed(layers[2:]):
    engine = layer.engine_dict
    print(layer.name, layer.kind, ascii(joined(layer.text)), ascii(engine['Editor']['Text'].value),
          list(engine['ParagraphRun']['RunLengthArray']), list(engine['StyleRun']['RunLengthArray']),
          engine['StyleRun']['RunArray'][0]['StyleSheet']['StyleSheetData']['Font'],
          engine['Rendered']['Shapes']['WritingDirection'],
          [f['Name'].value for f in layer.resource_dict['FontSet']] ==
          [f['Name'].value for f in layer.document_resources['FontSet']])
print([f['Name'].value for f in layers[-1].resource_dict['FontSet']])
)PY";
  // Error output is joined to the normal one, so a Python traceback appears in the failed
  // comparison.
  std::string out = run("/usr/bin/python3 " + (dir_ / "check.py").string() + " " + psd_path.string() + " 2>&1");
  // The script prints from top to bottom, so the ids fall from 5 to 1. The pixel at column 7, row
  // 2 lies outside every text box: the source there is 7 × 20, 2 × 30 and 7 + 2, and the composite
  // shows the inpainted image. For B the runs are 7 for "second" with its carriage return and 12
  // for the second line, where the emoji counts 2; together they are the style run of 19.
  EXPECT_EQ(out,
            "40 30\n"
            "TL 001 A 5 True 3 4 5 4\n"
            "TL 002 B 4 True 10 10 6 3\n"
            "TL 003 C 3 True 20 20 4 4\n"
            "Inpainted 2 True 0 0 40 30\n"
            "Original Image 1 False 0 0 40 30\n"
            "source [140, 60, 9]\n"
            "sprite [10, 20, 30, 255]\n"
            "composite [200, 190, 180]\n"
            "TL 001 A type 'first' 'first\\r' [6] [6] 2 0 True\n"
            "TL 002 B type 'second\\nline \\U0001f600 (x)' 'second\\rline \\U0001f600 (x)\\r' [7, 12] [19] 1 2 True\n"
            "TL 003 C type '\\u65e5\\u672c' '\\u65e5\\u672c\\r' [3] [3] 0 0 True\n"
            "['AdobeInvisFont', 'ArialMT', 'NotoSansCJKjp-Regular']\n")
      << out;

  // The index 0 selects the merged image of the file, not one of its layers. The single quotes
  // keep the shell away from the brackets and braces.
  std::string magick = run("convert '" + psd_path.string() + "[0]' -format '%w %h %[pixel:p{7,2}]' info: 2>&1");
  EXPECT_EQ(magick.substr(0, 6), "40 30 ") << magick;
  // Only the numbers are searched for, so the name of the colour space around them does not
  // matter.
  EXPECT_NE(magick.find("200,190,180"), std::string::npos) << magick;
}

}  // namespace
}  // namespace velumi::psd
