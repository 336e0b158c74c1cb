#pragma once
// Small image files for the decoder tests: Pillow writes the formats it can
// encode (data/image_samples.py), the rest are assembled here byte by byte
// from the formats' layouts. Every sample shows a known image, mostly the
// 4x2 reference below.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace velumi::image::testing {

using Bytes = std::vector<std::uint8_t>;

// The reference image, RGBA, rows top to bottom.
inline const Bytes kReferenceRgba = {
    255, 0,   0,  255, 0,  255, 0,  255, 0,   0,   255, 255, 255, 255, 255, 255,
    0,   0,   0,  255, 10, 20,  30, 255, 200, 100, 50,  128, 0,   0,   0,   0,
};

// The reference with every alpha set to 255 (formats without alpha).
inline Bytes reference_opaque() {
  Bytes out = kReferenceRgba;
  for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
  return out;
}

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the Pillow script into `dir`; false when it fails.
inline bool write_pillow_samples(const std::filesystem::path& dir) {
  const std::string command = "/usr/bin/python3 " VELUMI_SOURCE_DIR "/base/tests/data/image_samples.py '" +
                              dir.string() + "'";
  return std::system(command.c_str()) == 0;
}

// Appends integers and text in either byte order.
struct ByteWriter {
  Bytes out;
  ByteWriter& text(std::string_view s) { out.insert(out.end(), s.begin(), s.end()); return *this; }
  ByteWriter& raw(std::initializer_list<std::uint8_t> b) { out.insert(out.end(), b); return *this; }
  ByteWriter& raw(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); return *this; }
  ByteWriter& u8(unsigned v) { out.push_back(static_cast<std::uint8_t>(v)); return *this; }
  ByteWriter& le16(unsigned v) { return u8(v & 0xFF).u8(v >> 8 & 0xFF); }
  ByteWriter& le32(std::uint32_t v) { return le16(v & 0xFFFF).le16(v >> 16); }
  ByteWriter& le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)).le32(static_cast<std::uint32_t>(v >> 32)); }
  ByteWriter& be16(unsigned v) { return u8(v >> 8 & 0xFF).u8(v & 0xFF); }
  ByteWriter& be32(std::uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
  ByteWriter& f32(float v) { std::uint32_t u; std::memcpy(&u, &v, 4); return le32(u); }
  ByteWriter& zeros(std::size_t n) { out.insert(out.end(), n, 0); return *this; }
};

// farbfeld: 16-bit big-endian RGBA; each 8-bit value v is written as v·257.
inline Bytes farbfeld(std::uint32_t w, std::uint32_t h, const Bytes& rgba8) {
  ByteWriter b;
  b.text("farbfeld").be32(w).be32(h);
  for (std::uint8_t v : rgba8) b.be16(v * 257u);
  return b.out;
}

// QOI made of QOI_OP_RGBA chunks only, then the end marker.
inline Bytes qoi_rgba(std::uint32_t w, std::uint32_t h, const Bytes& rgba8) {
  ByteWriter b;
  b.text("qoif").be32(w).be32(h).u8(4).u8(0);
  for (std::size_t i = 0; i < rgba8.size(); i += 4)
    b.u8(0xFF).u8(rgba8[i]).u8(rgba8[i + 1]).u8(rgba8[i + 2]).u8(rgba8[i + 3]);
  b.raw({0, 0, 0, 0, 0, 0, 0, 1});
  return b.out;
}

// A DDS header for `width` × `height`; `pixel_format` is the 32-byte
// DDS_PIXELFORMAT (flags, four-character code, bit count, masks).
inline ByteWriter dds_header(std::uint32_t width, std::uint32_t height, std::uint32_t pf_flags, std::string_view fourcc,
                             std::uint32_t bits, std::uint32_t r, std::uint32_t g, std::uint32_t bl, std::uint32_t a) {
  ByteWriter b;
  b.text("DDS ").le32(124).le32(0x1007).le32(height).le32(width).le32(0).le32(0).le32(1).zeros(44);
  b.le32(32).le32(pf_flags);
  if (fourcc.empty()) b.le32(0); else b.text(fourcc);
  b.le32(bits).le32(r).le32(g).le32(bl).le32(a);
  b.le32(0x1000).zeros(16);
  return b;
}

// An ICO directory with one entry holding `image` (a PNG file or a DIB).
inline Bytes ico(std::uint8_t w, std::uint8_t h, unsigned bits, const Bytes& image) {
  ByteWriter b;
  b.le16(0).le16(1).le16(1);
  b.u8(w).u8(h).u8(0).u8(0).le16(1).le16(bits).le32(static_cast<std::uint32_t>(image.size())).le32(22);
  b.raw(image);
  return b.out;
}

// The reference image as a 24-bit icon bitmap: colour rows bottom-up in BGR,
// then the 1-bit mask (set bits transparent) marking the last pixel.
inline Bytes ico_dib24() {
  ByteWriter b;
  b.le32(40).le32(4).le32(4).le16(1).le16(24).le32(0).le32(0).le32(0).le32(0).le32(0).le32(0);
  for (int row = 1; row >= 0; --row) {
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t* p = &kReferenceRgba[(row * 4 + x) * 4];
      b.u8(p[2]).u8(p[1]).u8(p[0]);
    }
  }
  // Mask rows, bottom-up, padded to 4 bytes: bit 7 − x of the first byte.
  b.u8(0b0001'0000).zeros(3);  // row 1: pixel 3 transparent
  b.u8(0).zeros(3);            // row 0
  return b.out;
}

// Radiance HDR, flat (not run-length) RGBE pixels.
inline Bytes hdr(std::uint32_t w, std::uint32_t h, const std::vector<std::array<std::uint8_t, 4>>& rgbe) {
  ByteWriter b;
  b.text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y ").text(std::to_string(h)).text(" +X ").text(std::to_string(w)).text("\n");
  for (const auto& p : rgbe) b.u8(p[0]).u8(p[1]).u8(p[2]).u8(p[3]);
  return b.out;
}

// An uncompressed scan-line OpenEXR file with 32-bit float channels A, B, G,
// R (the order the format stores them in); `rgba` holds w·h·4 floats.
inline Bytes exr(std::int32_t w, std::int32_t h, const std::vector<float>& rgba) {
  ByteWriter b;
  b.raw({0x76, 0x2f, 0x31, 0x01}).le32(2);
  auto attribute = [&](std::string_view name, std::string_view type, const Bytes& value) {
    b.text(name).u8(0).text(type).u8(0).le32(static_cast<std::uint32_t>(value.size())).raw(value);
  };
  ByteWriter channels;
  for (std::string_view name : {"A", "B", "G", "R"}) channels.text(name).u8(0).le32(2).u8(0).zeros(3).le32(1).le32(1);
  channels.u8(0);
  attribute("channels", "chlist", channels.out);
  attribute("compression", "compression", {0});
  const Bytes window = ByteWriter{}.le32(0).le32(0).le32(static_cast<std::uint32_t>(w - 1)).le32(static_cast<std::uint32_t>(h - 1)).out;
  attribute("dataWindow", "box2i", window);
  attribute("displayWindow", "box2i", window);
  attribute("lineOrder", "lineOrder", {0});
  attribute("pixelAspectRatio", "float", ByteWriter{}.f32(1.0f).out);
  attribute("screenWindowCenter", "v2f", ByteWriter{}.f32(0).f32(0).out);
  attribute("screenWindowWidth", "float", ByteWriter{}.f32(1.0f).out);
  b.u8(0);
  const std::size_t table = b.out.size();
  const std::size_t chunk = 8 + std::size_t(w) * 4 * 4;
  for (std::int32_t y = 0; y < h; ++y) b.le64(table + std::size_t(h) * 8 + y * chunk);
  static constexpr int kOrder[] = {3, 2, 1, 0};  // A, B, G, R
  for (std::int32_t y = 0; y < h; ++y) {
    b.le32(static_cast<std::uint32_t>(y)).le32(static_cast<std::uint32_t>(w * 16));
    for (int c : kOrder)
      for (std::int32_t x = 0; x < w; ++x) b.f32(rgba[(std::size_t(y) * w + x) * 4 + c]);
  }
  return b.out;
}

}  // namespace velumi::image::testing
