/*
 * Checks that image bytes decode to known pixels, and that unknown, cut, damaged or oversized
 * input comes back as an error. One table of cases, pairing a file builder with the expected
 * format and pixels, drives the decoding, concurrency, truncation and byte-cost tests, so a format
 * added there enters all four. Its files come from Pillow, written once into a shared scratch
 * directory, or from bytes assembled in memory. A test using the shared Pillow files must first
 * assert that they were written. The comparison with Pillow's own pixels runs a separate script,
 * and the refusal tests build or patch headers by hand.
 */
#include "base/image/decode.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/tests/address_space_cap.h"
#include "base/tests/image_samples.h"
#include "base/tests/scratch_dir.h"

namespace velumi::image {
namespace {

using testing::ByteWriter;
using testing::Bytes;
using testing::kReferenceRgba;

// Pillow's files, written once for the whole suite.
class PillowSamples {
 public:
  // The function-local static runs the writer on the first call; later calls, also from other
  // threads, get the same object. A failed write is not retried, so `ok()` stays false for the
  // tests that follow.
  static const PillowSamples& get() {
    static const PillowSamples samples;
    return samples;
  }
  // Reads the file anew at each call and returns a separate copy, so a test may patch the bytes
  // without changing what a later test sees.
  Bytes operator[](const std::string& name) const { return testing::read_file(dir_.path() / name); }
  bool ok() const { return ok_; }

 private:
  PillowSamples() : ok_(testing::write_pillow_samples(dir_.path())) {}
  // Must stay declared before `ok_`: members are initialised in declaration order, and the
  // initialiser of `ok_` already needs the directory's path.
  ScratchDir dir_;
  bool ok_;
};

Bytes pillow(const std::string& name) { return PillowSamples::get()[name]; }

// Expected pixels for the ICO bitmap, whose mask has one bit per pixel: the alphas become 255
// except the last pixel's, which is 0. Colours stay as they were. `rgba` must not be empty, since
// `back()` needs an element.
Bytes with_alpha_of_last_only(Bytes rgba) {
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  rgba.back() = 0;
  return rgba;
}

// Spreads each grey value over R, G and B. `alphas` may be shorter than `values`: once it runs out
// the remaining pixels are opaque, so `{7, 250}` alone gives 7, 7, 7, 255, 250, 250, 250, 255.
Bytes grey_rgba(std::initializer_list<std::uint8_t> values, std::initializer_list<std::uint8_t> alphas = {}) {
  Bytes out;
  auto alpha = alphas.begin();
  for (std::uint8_t v : values) {
    out.insert(out.end(), {v, v, v, alpha == alphas.end() ? std::uint8_t{255} : *alpha});
    if (alpha != alphas.end()) ++alpha;
  }
  return out;
}

// One block of each compression: BC1 with red c0 and blue c1 in four-colour
// mode, indices 0, 1, 2, 3 along the first row.
Bytes bc1_block(std::uint16_t c0, std::uint16_t c1) {
  // Indices take two bits each, pixel 0 lowest, so the constant fills the first row and leaves the
  // other three at index 0. The order of the endpoints picks the mode: with c0 not above c1, as in
  // (0x001F, 0xF800), index 2 becomes the midpoint (0 + 255) / 2 = 127 and index 3 transparent
  // black.
  return ByteWriter{}.le16(c0).le16(c1).le32(0b11'10'01'00).out;
}

struct FormatCase {
  std::string name;
  // A function, so that building the table reads no Pillow file; each call makes the bytes again.
  std::function<Bytes()> file;
  std::uint32_t width;
  std::uint32_t height;
  PixelFormat format;   // as decoded, before `to_rgba8`
  Bytes rgba8;          // expected after `to_rgba8`; only the first row when `first_row_only`
  // Largest difference allowed per byte: 4 for the JPEG cases, 1 for Radiance HDR, and exact
  // equality elsewhere.
  int tolerance = 0;
  bool first_row_only = false;
};

// The rows are aggregates filled in member order, which is why a case that sets `first_row_only`
// has to spell out its tolerance too (`0, true`). A new member belongs at the end of `FormatCase`,
// or the values in these rows shift to the wrong fields.
std::vector<FormatCase> format_cases() {
  const Bytes opaque = testing::reference_opaque();
  const PixelFormat rgba16{ColorLayout::rgba, ChannelType::u16};
  // Float samples convert linearly, without a gamma curve, and are clamped: the OpenEXR case
  // expects its green of 2.0 as 255 and its alpha of 0.5 as 128 (127.5 rounded up).
  const PixelFormat rgbaf{ColorLayout::rgba, ChannelType::f32};
  const PixelFormat rgbf{ColorLayout::rgb, ChannelType::f32};
  Bytes jpeg_expected;
  // One row of the 16x8 picture, eight red pixels and then eight blue. The colour changes at x =
  // 8, where one 8x8 JPEG block ends and the next begins.
  for (int x = 0; x < 16; ++x)
    jpeg_expected.insert(jpeg_expected.end(), x < 8 ? std::initializer_list<std::uint8_t>{200, 40, 40, 255}
                                                    : std::initializer_list<std::uint8_t>{40, 40, 200, 255});
  Bytes grey_jpeg_expected;
  // Pillow's L conversion of (200, 40, 40) and (40, 40, 200).
  for (int x = 0; x < 16; ++x) {
    // With weights 299, 587 and 114 out of 1000: (299·200 + 587·40 + 114·40) / 1000 = 87.84 gives
    // 88, and (299·40 + 587·40 + 114·200) / 1000 = 58.24 gives 58.
    const std::uint8_t v = x < 8 ? 88 : 58;
    grey_jpeg_expected.insert(grey_jpeg_expected.end(), {v, v, v, 255});
  }
  Bytes gif_expected = kReferenceRgba;
  // Byte 27, the alpha of pixel 6. The palette PNG case expects these same pixels.
  gif_expected[6 * 4 + 3] = 255;  // GIF transparency is all or nothing

  // In PNM bitmaps a 1 is black, so the P1 row `1 0 1` is expected as 0, 255, 0. Its second row,
  // `010`, has no spaces: digits of a text bitmap need no separator, unlike the numbers of P2 and
  // P3.
  return {
      {"PNG", [] { return pillow("rgba.png"); }, 4, 2, kRgba8, kReferenceRgba},
      {"PNG 16-bit grey", [] { return pillow("grey16.png"); }, 2, 1, {ColorLayout::grey, ChannelType::u16},
       grey_rgba({0, 255})},
      {"JPEG", [] { return pillow("blocks.jpg"); }, 16, 8, kRgb8, jpeg_expected, 4, true},
      {"JPEG grey", [] { return pillow("grey_blocks.jpg"); }, 16, 8, kGrey8, grey_jpeg_expected, 4, true},
      {"PNG palette with transparency", [] { return pillow("palette.png"); }, 4, 2, kRgba8, gif_expected},
      {"GIF palette with transparency", [] { return pillow("palette.gif"); }, 4, 2, kRgba8, gif_expected},
      {"WebP lossless", [] { return pillow("rgba.webp"); }, 4, 2, kRgba8, kReferenceRgba},
      {"TIFF", [] { return pillow("rgb.tif"); }, 4, 2, kRgb8, opaque},
      {"TIFF big-endian 16-bit grey",
       [] {
         ByteWriter b;
         // The header is 8 bytes long, so the directory at offset 8 follows it directly; the last
         // value is the number of entries and must match the `entry` calls below.
         b.text("MM").be16(42).be32(8).be16(9);
         auto entry = [&](unsigned tag, unsigned type, std::uint32_t value) {
           b.be16(tag).be16(type).be32(1);
           // A value shorter than four bytes sits at the start of its field. For a big-endian
           // SHORT (type 3) that means the value first and two zero bytes after it; written as a
           // 32-bit number, 2 would read back as 0.
           if (type == 3) b.be16(value).be16(0); else b.be32(value);
         };
         entry(256, 3, 2), entry(257, 3, 1), entry(258, 3, 16), entry(259, 3, 1), entry(262, 3, 1);
         // The strip starts after the header (8), the entry count (2), nine entries of 12 bytes
         // and the next-directory offset (4), at byte 122. Adding an entry moves it. Its length is
         // 4: two 16-bit samples.
         entry(273, 4, 8 + 2 + 9 * 12 + 4), entry(277, 3, 1), entry(278, 3, 1), entry(279, 4, 4);
         return b.be32(0).be16(0x0000).be16(0xFFFF).out;
       },
       2, 1, {ColorLayout::grey, ChannelType::u16}, grey_rgba({0, 255})},
      {"TIFF with straight alpha", [] { return pillow("rgba.tif"); }, 4, 2, kRgba8, kReferenceRgba},
      {"BMP", [] { return pillow("rgb.bmp"); }, 4, 2, kRgb8, opaque},
      // Without bit-field masks the fourth byte of a 32-bit pixel is reserved.
      {"BMP 32-bit", [] { return pillow("rgba.bmp"); }, 4, 2, kRgb8, opaque},
      {"ICO with a PNG entry", [] { return testing::ico(4, 2, 32, pillow("rgba.png")); }, 4, 2, kRgba8, kReferenceRgba},
      {"ICO with a 24-bit bitmap and mask", [] { return testing::ico(4, 2, 24, testing::ico_dib24()); }, 4, 2, kRgba8,
       with_alpha_of_last_only(kReferenceRgba)},
      // RGBE (128, 64, 32, 129) is (1, 0.5, 0.25); 0.5·255 rounds to 128.
      {"Radiance HDR", [] { return testing::hdr(2, 1, {{128, 64, 32, 129}, {0, 0, 0, 0}}); }, 2, 1, rgbf,
       {255, 128, 64, 255, 0, 0, 0, 255}, 1},
      {"OpenEXR", [] { return testing::exr(2, 1, {1.0f, 0.5f, 0.25f, 1.0f, 0.0f, 2.0f, 0.0f, 0.5f}); }, 2, 1, rgbaf,
       {255, 128, 64, 255, 0, 255, 0, 128}},
      {"QOI", [] { return testing::qoi_rgba(4, 2, kReferenceRgba); }, 4, 2, kRgba8, kReferenceRgba},
      {"farbfeld", [] { return testing::farbfeld(4, 2, kReferenceRgba); }, 4, 2, rgba16, kReferenceRgba},
      {"PNM P1 text bitmap with a comment", [] { return ByteWriter{}.text("P1\n# c\n3 2\n1 0 1\n010\n").out; }, 3, 2,
       kGrey8, grey_rgba({0, 255, 0, 255, 0, 255})},
      {"PNM P2 text grey, maximum 15", [] { return ByteWriter{}.text("P2 2 1 15\n0 15\n").out; }, 2, 1, kGrey8,
       grey_rgba({0, 255})},
      {"PNM P3 text colour", [] { return ByteWriter{}.text("P3\n1 1\n255\n10 20 30\n").out; }, 1, 1, kRgb8,
       {10, 20, 30, 255}},
      {"PNM P4 binary bitmap", [] { return pillow("bits.pbm"); }, 4, 1, kGrey8, grey_rgba({255, 0, 0, 255})},
      {"PNM P5 binary grey", [] { return pillow("grey.pgm"); }, 4, 2, kGrey8,
       // Pillow's L conversion: (299 R + 587 G + 114 B) / 1000, rounded.
       grey_rgba({76, 150, 29, 255, 0, 18, 124, 0})},
      {"PNM P5 16-bit", [] { return ByteWriter{}.text("P5 2 1 65535\n").be16(0).be16(65535).out; }, 2, 1,
       {ColorLayout::grey, ChannelType::u16}, grey_rgba({0, 255})},
      {"PNM P6 binary colour", [] { return pillow("rgb.ppm"); }, 4, 2, kRgb8, opaque},
      {"PNM P7 grey with alpha",
       [] {
         // Samples start right after the newline that ends `ENDHDR`, as pairs of grey and alpha.
         // The second pixel keeps its grey of 200 although its alpha is 0, so conversion must not
         // clear hidden colours.
         return ByteWriter{}
             .text("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n")
             .raw({10, 255, 200, 0})
             .out;
       },
       2, 1, {ColorLayout::grey_alpha, ChannelType::u8}, grey_rgba({10, 200}, {255, 0})},
      {"DDS 32-bit BGRA",
       [] {
         // The masks apply to a little-endian 32-bit pixel: bytes 30, 20, 10, 128 read as
         // 0x800A141E, which gives red 10, green 20, blue 30 and alpha 128.
         ByteWriter b = testing::dds_header(2, 1, 0x41, "", 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000);
         return b.raw({30, 20, 10, 128, 0, 0, 255, 255}).out;
       },
       2, 1, kRgba8, {10, 20, 30, 128, 255, 0, 0, 255}},
      {"DDS 8-bit luminance",
       [] { return testing::dds_header(2, 1, 0x20000, "", 8, 0xFF, 0, 0, 0).raw({7, 250}).out; }, 2, 1, kRgba8,
       grey_rgba({7, 250})},
      {"DDS 16-bit R5G6B5",
       [] { return testing::dds_header(1, 1, 0x40, "", 16, 0xF800, 0x07E0, 0x001F, 0).le16(0xF800).out; }, 1, 1,
       kRgba8, {255, 0, 0, 255}},
      // (2·255 + 0) / 3 = 170 and (255 + 0) / 3 = 85, as integers.
      {"DDS BC1 four colours",
       [] { return testing::dds_header(4, 4, 0x4, "DXT1", 0, 0, 0, 0, 0).raw(bc1_block(0xF800, 0x001F)).out; }, 4, 4,
       kRgba8, {255, 0, 0, 255, 0, 0, 255, 255, 170, 0, 85, 255, 85, 0, 170, 255}, 0, true},
      {"DDS BC1 three colours and transparent black",
       [] { return testing::dds_header(4, 4, 0x4, "DXT1", 0, 0, 0, 0, 0).raw(bc1_block(0x001F, 0xF800)).out; }, 4, 4,
       kRgba8, {0, 0, 255, 255, 255, 0, 0, 255, 127, 0, 127, 255, 0, 0, 0, 0}, 0, true},
      {"DDS BC2 explicit alpha",
       [] {
         return testing::dds_header(4, 4, 0x4, "DXT3", 0, 0, 0, 0, 0)
             .le64(0xF'0'5'0)  // pixels 0..3: alpha 0, 5, 0, 15 (4 bits each, ×17)
             .raw(bc1_block(0xF800, 0x001F))
             .out;
       },
       4, 4, kRgba8, {255, 0, 0, 0, 0, 0, 255, 85, 170, 0, 85, 0, 85, 0, 170, 255}, 0, true},
      {"DDS BC3 interpolated alpha, 5x3 clipped",
       [] {
         // Alpha 255 and 0, indices 0, 1, 2, 7 on the first row: 255, 0,
         // (6·255)/7 = 218, 255/7 = 36. Two blocks across; only the first
         // row of the first is checked.
         ByteWriter b = testing::dds_header(5, 3, 0x4, "DXT5", 0, 0, 0, 0, 0);
         // The fifth expected pixel comes from the second block, where index 0 gives alpha 255.
         // Both colour endpoints are equal, which in BC1 would select three colours and make index
         // 3 black; the white expected for pixel 3 holds because BC3 colour blocks use four
         // colours whatever the endpoint order.
         for (int block = 0; block < 2; ++block)
           b.u8(255).u8(0).raw({0b10'001'000, 0b1110, 0, 0, 0, 0}).raw(bc1_block(0xFFFF, 0xFFFF));
         return b.out;
       },
       5, 3, kRgba8, {255, 255, 255, 255, 255, 255, 255, 0, 255, 255, 255, 218, 255, 255, 255, 36, 255, 255, 255, 255},
       0, true},
  };
}

TEST(ImageDecode, EveryFormatDecodesToItsPixels) {
  // Without the samples the failures further down would point at the decoders instead of at
  // Pillow.
  ASSERT_TRUE(PillowSamples::get().ok()) << "Pillow could not write the samples";
  for (const FormatCase& c : format_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.file();
    const Result<DecodedImage> decoded = decode_image(file);
    // Ends the test on failure, because `decoded` is dereferenced from here on; the cases after a
    // failing one are then not run.
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    EXPECT_EQ(decoded->format, c.format);
    // Checked in the native format, before conversion can hide a wrong buffer size: farbfeld at
    // 4x2 with four 16-bit channels must hold 4 · 2 · 8 = 64 bytes.
    ASSERT_EQ(decoded->pixels.size(), std::size_t{c.width} * c.height * c.format.bytes_per_pixel());
    const DecodedImage rgba = to_rgba8(*decoded);
    // For `first_row_only` the expected bytes set how much is compared: 16 for a BC1 row of four
    // pixels, out of the 64 that the 4x4 image converts to.
    const Bytes actual(rgba.pixels.begin(),
                       rgba.pixels.begin() + static_cast<std::ptrdiff_t>(c.first_row_only ? c.rgba8.size() : rgba.pixels.size()));
    ASSERT_EQ(actual.size(), c.rgba8.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
      ASSERT_LE(std::abs(int(actual[i]) - int(c.rgba8[i])), c.tolerance) << "byte " << i;
  }
}

// PNG and JPEG pixels against Pillow's reading of the same files
// (data/decode_reference.py): every PNG colour type and bit depth, grey and
// RGB files with a tRNS colour, interlacing, and baseline, 4:4:4,
// progressive and grey JPEG. Both roads must agree with it: the native
// decode converted with `to_rgba8`, and the straight decode to RGBA.
TEST(ImageDecode, PngAndJpegPixelsEqualPillows) {
  const ScratchDir dir;
  // The source directory is a string literal joined at compile time; the scratch path is quoted so
  // that spaces in it do not split the argument.
  const std::string command = "/usr/bin/python3 " VELUMI_SOURCE_DIR "/base/tests/data/decode_reference.py '" +
                              dir.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << "Pillow could not write the reference files";
  const PixelFormat grey_alpha8{ColorLayout::grey_alpha, ChannelType::u8};
  const PixelFormat grey_alpha16{ColorLayout::grey_alpha, ChannelType::u16};
  const PixelFormat rgb16{ColorLayout::rgb, ChannelType::u16};
  const PixelFormat rgba16{ColorLayout::rgba, ChannelType::u16};
  const struct {
    std::string file;
    // The layout kept by the native decode: palettes become RGB, grey below 8 bits becomes 8-bit
    // grey, and a tRNS colour adds an alpha channel.
    PixelFormat native;
  } cases[] = {
      {"rgb8.png", kRgb8},           {"rgba8.png", kRgba8},
      {"grey8.png", kGrey8},         {"grey_alpha8.png", grey_alpha8},
      {"palette.png", kRgb8},        {"palette_trns.png", kRgba8},
      {"bits.png", kGrey8},          {"interlaced.png", kRgb8},
      {"grey1_trns.png", grey_alpha8}, {"grey2_trns.png", grey_alpha8},
      {"grey4_trns.png", grey_alpha8}, {"grey8_trns.png", grey_alpha8},
      {"grey16_trns.png", grey_alpha16}, {"rgb16.png", rgb16},
      {"rgb16_trns.png", rgba16},    {"photo.jpg", kRgb8},
      {"photo444.jpg", kRgb8},       {"progressive.jpg", kRgb8},
      {"grey.jpg", kGrey8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes file = testing::read_file(dir.path() / c.file);
    // The reference shares the file's stem, `photo.jpg` with `photo.rgba`, so two cases that
    // differ only in extension would be compared with the same pixels.
    const Bytes expected = testing::read_file(dir.path() / (c.file.substr(0, c.file.rfind('.')) + ".rgba"));
    ASSERT_FALSE(file.empty());
    const auto native = decode_image(file);
    ASSERT_TRUE(native) << native.error().to_string();
    EXPECT_EQ(native->format, c.native);
    // No tolerance here, not even for JPEG: the bytes must equal Pillow's exactly.
    EXPECT_TRUE(to_rgba8(*native).pixels == expected);
    const auto rgba = decode_image_rgba8(file);
    ASSERT_TRUE(rgba) << rgba.error().to_string();
    EXPECT_EQ(rgba->format, kRgba8);
    EXPECT_EQ(rgba->width, native->width);
    EXPECT_TRUE(rgba->pixels == expected);
  }
}

// Imports decode one file per worker thread: every decoder must give the
// same pixels when several run at once.
TEST(ImageDecode, DecodersRunConcurrently) {
  ASSERT_TRUE(PillowSamples::get().ok());
  std::vector<Bytes> files;
  // Decoded one at a time before the threads start. Afterwards both vectors are only read, so the
  // threads share them without a lock.
  std::vector<DecodedImage> expected;
  for (const FormatCase& c : format_cases()) {
    files.push_back(c.file());
    expected.push_back(decode_image(files.back()).value());
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (std::size_t i = 0; i < files.size(); ++i) {
          // Each thread starts seven files further on, at 0, 7, 14 and 21, so different decoders
          // overlap. The modulo only rotates the order: a round still visits each file once.
          const std::size_t k = (i + static_cast<std::size_t>(t) * 7) % files.size();
          const auto decoded = decode_image(files[k]);
          if (!decoded || *decoded != expected[k]) ++mismatches;
        }
    });
  // The count is final, and the captured locals may go out of scope, only after the joins.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Recognition works from the leading bytes: the AVIF case is 12 bytes long although its first box
// announces 28, and still gets the message naming its format. Empty input is handled like any
// unknown data.
TEST(ImageDecode, RefusesWhatItCannotRecognise) {
  const struct {
    Bytes file;
    std::string message;
  } cases[] = {
      {{}, "unrecognised image format"},
      {ByteWriter{}.text("just some text").out, "unrecognised image format"},
      {ByteWriter{}.be32(28).text("ftypavif").out, "AVIF images are not supported"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_image(c.file);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().to_string(), c.message);
  }
}

// Cutting a file anywhere must give an error, never a crash or an image
// padded with invented pixels. The cut points keep the format's magic so
// that the format's own reader sees the short file.
TEST(ImageDecode, TruncatedFilesFail) {
  ASSERT_TRUE(PillowSamples::get().ok());
  for (const FormatCase& c : format_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.file();
    for (const std::size_t keep : {std::size_t{8}, file.size() / 2, file.size() - 9}) {
      // Also catches wrap-around: for a file under 9 bytes, `file.size() - 9` is a huge unsigned
      // number and is skipped by the second test. The 15-byte P2 file yields 8, 7 and 6, of which
      // only 8 is tried.
      if (keep < 8 || keep >= file.size()) continue;
      SCOPED_TRACE(keep);
      const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
      EXPECT_FALSE(decode_image(cut)) << "decoded a file cut to " << keep << " of " << file.size() << " bytes";
    }
    // Every shorter length is at least handled without a crash.
    for (std::size_t keep = 0; keep < file.size(); ++keep)
      (void)decode_image(std::span<const std::uint8_t>(file.data(), keep));
  }
}

// Headers whose offsets and counts point outside the file are refused with
// the format's own message, never read past the end.
TEST(ImageDecode, DamagedHeadersFail) {
  // After the data window, an attribute OpenEXR does not know (which it
  // reads whole into memory) announcing 1.7 GB.
  Bytes exr_attribute = testing::exr(2, 1, std::vector<float>(8, 0.0f));
  {
    // The NULs are appended as characters because they belong to the searched bytes. Both name and
    // type pairs have the same length (17 and 5 letters), so overwriting one with the other moves
    // nothing behind it.
    const std::string known = std::string("screenWindowWidth") + '\0' + "float" + '\0';
    const std::string unknown = std::string("customAttributeXY") + '\0' + "bytes" + '\0';
    const auto at = std::search(exr_attribute.begin(), exr_attribute.end(), known.begin(), known.end());
    // `copy` returns the position after the type's NUL, which is where the attribute's four-byte
    // little-endian size begins. 0x65676F64 is the 1701277540 quoted in the expected message.
    const auto size = std::copy(unknown.begin(), unknown.end(), at);
    for (int i = 0; i < 4; ++i) size[i] = static_cast<std::uint8_t>(0x65676F64u >> (8 * i));
  }
  // A channel list whose second name runs into its channel's fields:
  // OpenEXR reads a list up to its empty name whatever its size says, and
  // would go on reading the attributes from the wrong place.
  Bytes exr_channels = testing::exr(2, 1, std::vector<float>(8, 0.0f));
  {
    const std::string channel = std::string("B") + '\0';
    const auto at = std::search(exr_channels.begin(), exr_channels.end(), channel.begin(), channel.end());
    // Overwrites the NUL that ends the name `B`. The 73 bytes in the expected message are four
    // channels of 18 (a one-letter name, its NUL and 16 bytes of fields) plus the NUL that closes
    // the list.
    at[1] = 'x';
  }
  const struct {
    std::string name;
    Bytes file;
    // Compared in full, so rewording a decoder's message means changing it here. The DDS code is
    // printed as a little-endian number: `ATI2` is the bytes 41 54 49 32 and appears as
    // `32495441`.
    std::string message;
  } cases[] = {
      {"TIFF bits-per-sample list at offset 2^32 - 1",
       ByteWriter{}.text("II").le16(42).le32(8).le16(1).le16(258).le16(3).le32(3).le32(0xFFFFFFFF).le32(0).out,
       "TIFF image has no pixels (0x0)"},
      {"TIFF directory past the end", ByteWriter{}.text("II").le16(42).le32(0xFFFFFFF0).out, "TIFF header is truncated"},
      {"ICO entry past the end",
       ByteWriter{}.le16(0).le16(1).le16(1).u8(4).u8(2).u8(0).u8(0).le16(1).le16(32).le32(100).le32(0xFFFFFF00).out,
       "ICO data is truncated"},
      {"ICO without entries", ByteWriter{}.le16(0).le16(1).le16(0).out, "ICO file holds no image"},
      {"PNM maximum 0", ByteWriter{}.text("P5 1 1 0\n").u8(0).out, "PNM header is invalid: maximum value 0"},
      {"PNM sample above the maximum", ByteWriter{}.text("P2 1 1 15\n16\n").out,
       "PNM data is invalid: sample 16 above the maximum 15"},
      {"PAM depth 5", ByteWriter{}.text("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n").zeros(5).out,
       "PNM header is invalid: depth 5"},
      {"Radiance HDR without resolution", ByteWriter{}.text("#?RADIANCE\n\n+Z 1 +X 1\n").out,
       "Radiance HDR header is invalid: resolution line `+Z 1 +X 1`"},
      {"OpenEXR without data window", ByteWriter{}.raw({0x76, 0x2f, 0x31, 0x01}).le32(2).u8(0).out,
       "OpenEXR header is truncated: no data window"},
      {"OpenEXR attribute larger than the file", exr_attribute,
       "OpenEXR header is truncated: attribute `customAttributeXY` announces 1701277540 bytes, more than the file holds"},
      {"OpenEXR channel list that does not fill its size", exr_channels,
       "OpenEXR header is invalid: attribute `channels` of type `chlist` does not fill its 73 bytes"},
      {"DDS with an unknown compression", testing::dds_header(4, 4, 0x4, "ATI2", 0, 0, 0, 0, 0).zeros(16).out,
       "DDS format is not supported: four-character code `32495441`"},
      {"QOI with two channels", ByteWriter{}.text("qoif").be32(1).be32(1).u8(2).u8(0).out,
       "QOI header is invalid: 2 channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_image(c.file);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().to_string(), c.message);
  }
}

// The address-space limit turns any large allocation into a failure, so a
// decoder that allocated before checking the size would fail with another
// message (or abort) instead of naming the limit.
using velumi::testing::AddressSpaceCap;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // sanitizers reserve terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

// The headers declare sizes far beyond the default limit, mostly 100000 x 100000 pixels, which is
// 40 GB as 8-bit RGBA. The files themselves stay small.
TEST(ImageDecode, HugeDeclaredSizesAreRefusedBeforeAllocating) {
  ASSERT_TRUE(PillowSamples::get().ok());
  // Takes the bytes by value and returns the changed copy, so width and height can be patched in
  // nested calls. 100000 is written as 00 01 86 A0 here and as A0 86 01 00 by the little-endian
  // twin.
  auto patch_be32 = [](Bytes b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    return b;
  };
  auto patch_le32 = [](Bytes b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  // Width and height follow the 8-byte signature, the chunk length and `IHDR`, at bytes 16 and 20.
  // The chunk's CRC is left stale, so the limit must be reported regardless of it.
  const Bytes png = patch_be32(patch_be32(pillow("rgba.png"), 16, 100000), 20, 100000);
  Bytes jpeg = pillow("blocks.jpg");
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // baseline frame header: height, width
      // After the marker come two bytes of length and one of precision, then height and width:
      // both become 65535. The loop bound keeps `i + 8` inside the file.
      jpeg[i + 5] = jpeg[i + 6] = jpeg[i + 7] = jpeg[i + 8] = 0xFF;
      break;
    }
  Bytes gif = pillow("palette.gif");
  // Bytes 6 to 9 are the logical screen size, now 65535 x 65535. The frame's own size is
  // untouched, so the limit has to look at the whole canvas.
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;
  // A lossless WebP header announcing 16384x16384 (14-bit sizes minus one).
  const Bytes webp = ByteWriter{}
                         .text("RIFF").le32(26).text("WEBPVP8L").le32(14)
                         .u8(0x2F).le32(0x0FFF'FFFF | 0x1000'0000).raw({0, 0, 0, 0, 0, 0, 0, 0, 0})
                         .out;
  // Tag 277 is a SHORT, so its 3 is shifted into the first half of the big-endian field. No strips
  // are listed: the size must be refused before the pixel data is looked up.
  const Bytes tiff_be = ByteWriter{}
                            .text("MM").be16(42).be32(8).be16(3)
                            .be16(256).be16(4).be32(1).be32(100000)
                            .be16(257).be16(4).be32(1).be32(100000)
                            .be16(277).be16(3).be32(1).be32(3 << 16)
                            .be32(0)
                            .out;
  const Bytes bmp = patch_le32(patch_le32(pillow("rgb.bmp"), 18, 100000), 22, 100000);
  // A 0 in an ICO directory entry stands for 256, so only the size inside the embedded image is
  // too large.
  const Bytes ico_png = testing::ico(0, 0, 32, png);
  Bytes dib = testing::ico_dib24();
  // The height in an ICO bitmap counts the colour rows and the mask rows together, hence 200000
  // for a 100000-row image.
  dib = patch_le32(patch_le32(dib, 4, 100000), 8, 200000);
  const Bytes ico_dib = testing::ico(0, 0, 24, dib);
  const Bytes hdr = ByteWriter{}.text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n").zeros(16).out;
  Bytes exr = testing::exr(2, 1, std::vector<float>(8, 0.0f));
  {
    const std::string key = "dataWindow";
    const auto at = std::search(exr.begin(), exr.end(), key.begin(), key.end()) - exr.begin();
    // Skips the name with its NUL (11), `box2i` with its NUL (6), the size (4) and the two minimum
    // coordinates (8) to reach the maximum x, with y four bytes later. The bounds are inclusive:
    // 99999 means 100000 pixels.
    exr = patch_le32(patch_le32(exr, at + 11 + 6 + 4 + 8, 99999), at + 11 + 6 + 4 + 12, 99999);
  }
  // A small data window, then the same attribute again with a huge one,
  // which OpenEXR takes in place of the first.
  Bytes exr_repeated = testing::exr(2, 1, std::vector<float>(8, 0.0f));
  {
    const std::string key = "dataWindow";
    // The end of the first attribute, past all 16 bytes of its value, so the repeated one is
    // inserted between two whole attributes.
    const auto end = std::search(exr_repeated.begin(), exr_repeated.end(), key.begin(), key.end()) + 11 + 6 + 4 + 16;
    const Bytes again = ByteWriter{}.text("dataWindow").u8(0).text("box2i").u8(0).le32(16).le32(0).le32(0)
                            .le32(99999).le32(99999).out;
    exr_repeated.insert(end, again.begin(), again.end());
  }
  // 400 float channels over 5000 × 4000 pixels: 320 MB as RGBA floats, within
  // the limit, but the file's lines take 1,600 bytes a pixel while decoding.
  ByteWriter exr_channels;
  {
    ByteWriter list;
    // Each channel is a name, its NUL, the type (2, float), four zero bytes and a sampling of 1 in
    // both directions. The empty name written after the loop closes the list.
    for (int c = 0; c < 400; ++c) list.text("c" + std::to_string(c)).u8(0).le32(2).zeros(4).le32(1).le32(1);
    list.u8(0);
    const Bytes window = ByteWriter{}.le32(0).le32(0).le32(4999).le32(3999).out;
    const auto attribute = [&](std::string_view name, std::string_view type, const Bytes& value) {
      exr_channels.text(name).u8(0).text(type).u8(0).le32(static_cast<std::uint32_t>(value.size())).raw(value);
    };
    exr_channels.raw({0x76, 0x2f, 0x31, 0x01}).le32(2);
    attribute("channels", "chlist", list.out);
    attribute("compression", "compression", {0});
    attribute("dataWindow", "box2i", window);
    attribute("displayWindow", "box2i", window);
    attribute("lineOrder", "lineOrder", {0});
    attribute("pixelAspectRatio", "float", ByteWriter{}.f32(1).out);
    attribute("screenWindowCenter", "v2f", ByteWriter{}.f32(0).f32(0).out);
    attribute("screenWindowWidth", "float", ByteWriter{}.f32(1).out);
    // A zero byte ends the header. With no compression each line is its own chunk, so the offset
    // table has 4000 entries of 8 bytes, all left at zero.
    exr_channels.u8(0).zeros(8 * 4000);
  }
  const Bytes qoi = patch_be32(patch_be32(testing::qoi_rgba(4, 2, kReferenceRgba), 4, 100000), 8, 100000);
  const Bytes pnm = ByteWriter{}.text("P6\n100000 100000\n255\n").zeros(16).out;
  const Bytes pam = ByteWriter{}.text("P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 255\nENDHDR\n").zeros(16).out;
  const Bytes farbfeld = patch_be32(patch_be32(testing::farbfeld(4, 2, kReferenceRgba), 8, 100000), 12, 100000);
  const Bytes dds = testing::dds_header(100000, 100000, 0x4, "DXT1", 0, 0, 0, 0, 0).zeros(64).out;

  const struct {
    std::string name;
    Bytes file;
  } cases[] = {
      {"PNG", png},   {"JPEG", jpeg},           {"GIF", gif},        {"WebP", webp},         {"TIFF", tiff_be},
      {"BMP", bmp},   {"ICO (PNG)", ico_png},   {"ICO (bitmap)", ico_dib}, {"Radiance HDR", hdr}, {"OpenEXR", exr},
      {"OpenEXR, its data window repeated", exr_repeated}, {"OpenEXR of 400 channels", exr_channels.out},
      {"QOI", qoi},   {"PNM", pnm},             {"PAM", pam},        {"farbfeld", farbfeld}, {"DDS", dds},
  };
  // Set up only after the samples are built, as they allocate too, and in force until the test
  // ends. 256 MiB is half the default limit of 536870912 bytes; 0 leaves the process uncapped.
  const AddressSpaceCap cap(kSanitized ? 0 : std::uint64_t{256} << 20);
  if (kSanitized) GTEST_LOG_(INFO) << "address-space cap skipped under a sanitizer";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_image(c.file);
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().to_string().find("limit of 536870912 bytes"), std::string::npos)
        << decoded.error().to_string();
  }
}

// The limit is inclusive: a decode needing exactly that many bytes succeeds, and one byte less
// refuses it.
TEST(ImageDecode, LimitIsTheCallersAndCountsDecodedBytes) {
  ASSERT_TRUE(PillowSamples::get().ok());
  const Bytes png = pillow("rgba.png");  // 4x2 RGBA: 32 bytes decoded
  EXPECT_TRUE(decode_image(png, 32));
  EXPECT_FALSE(decode_image(png, 31));
  // The straight RGBA decode counts the four bytes it allocates per pixel.
  const Bytes grey = pillow("grey_blocks.jpg");  // 16x8 grey: 128 bytes native, 512 as RGBA
  EXPECT_TRUE(decode_image(grey, 128));
  EXPECT_TRUE(decode_image_rgba8(grey, 512));
  EXPECT_FALSE(decode_image_rgba8(grey, 511));
}

// What a caller reserves before the straight RGBA decode (a thumbnail
// under the server's decode budget) bounds what that decode allocates:
// exactly the RGBA pixels for PNG and JPEG, which decode into that buffer.
TEST(ImageDecode, Rgba8DecodeBytesBoundTheStraightDecode) {
  ASSERT_TRUE(PillowSamples::get().ok());
  for (const FormatCase& c : format_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = c.file();
    const Result<std::uint64_t> cost = rgba8_decode_bytes(file);
    ASSERT_TRUE(cost) << cost.error().to_string();
    const Result<DecodedImage> rgba = decode_image_rgba8(file);
    ASSERT_TRUE(rgba) << rgba.error().to_string();
    // An upper bound is enough for formats that may need more memory on the way than the result
    // holds; the checks after the loop pin the exact cost for PNG and JPEG.
    EXPECT_GE(*cost, rgba->pixels.size());
  }
  EXPECT_EQ(rgba8_decode_bytes(pillow("rgba.png")), 32u);
  EXPECT_EQ(rgba8_decode_bytes(pillow("grey_blocks.jpg")), 512u);
  // The estimate applies the caller's limit as well, so it refuses what the decode itself would
  // refuse.
  EXPECT_FALSE(rgba8_decode_bytes(pillow("grey_blocks.jpg"), 511));
}

}  // namespace
}  // namespace velumi::image
