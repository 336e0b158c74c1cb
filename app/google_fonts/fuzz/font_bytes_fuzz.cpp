// Fuzz target: font bytes as the font service or the font cache hands them
// over: the download's check, the faces the font database takes from them
// (a collection's faces included) and the shaping of text with each face.
// The first byte picks the sample text and its direction, the rest is the
// font. None may crash, hang or read outside the bytes, and:
//  - at most 256 faces are taken from one file, indices counted from 0;
//  - a face shapes a text into glyphs whose clusters lie inside the text,
//    no more of them than HarfBuzz's own bound on a buffer allows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "app/google_fonts/font_bytes_check.h"
#include "base/fuzz/require.h"
#include "renderer/font/font.h"
#include "renderer/font/font_database.h"
#include "renderer/shape/shaping.h"

namespace {

namespace renderer = velumi::renderer;
using velumi::fuzz::require;

constexpr std::string_view kTexts[] = {
    "Hello, world! fi ffl 123",
    "\xe3\x81\x93\xe3\x82\x93\xe3\x81\xab\xe3\x81\xa1\xe3\x81\xaf\xe3\x80\x81\xe4\xb8\x96\xe7\x95\x8c",
    "\xd8\xa7\xd9\x84\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xd8\xb9\xd9\x84\xd9\x8a\xd9\x83\xd9\x85",
    "e\xcc\x81\xcc\x82\xcc\x83 a\xe2\x80\x8d\xf0\x9f\x91\x8d",
};

void check_shaping(const renderer::Font& font, std::string_view text, renderer::ShapeDirection direction) {
  renderer::ShapingOptions options;
  options.direction = direction;
  options.font_size = 24;
  auto run = renderer::shape(text, font, options);
  if (!run) return;
  require(run->glyphs.size() <= std::max<std::size_t>(64 * text.size(), 16384));
  for (const renderer::ShapedGlyph& glyph : run->glyphs) require(glyph.cluster < text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t choice = data[0];
  auto bytes = std::make_shared<renderer::FontBytes>(reinterpret_cast<const std::byte*>(data + 1),
                                                     reinterpret_cast<const std::byte*>(data + size));
  (void)velumi::app::check_font_bytes(*bytes);

  renderer::FontDatabase database;
  const std::vector<renderer::FaceId> ids = database.add_font_data(bytes);
  require(ids.size() <= 256);
  const std::string_view text = kTexts[choice % std::size(kTexts)];
  const auto direction = static_cast<renderer::ShapeDirection>((choice / 4) % 3);
  for (std::size_t i = 0; i < std::min<std::size_t>(ids.size(), 4); ++i) {
    const renderer::FaceRecord* record = database.face(ids[i]);
    require(record != nullptr && record->index < 256);
    auto shared = database.face_data(ids[i]);
    require(shared.has_value());
    const renderer::Font font(*record, *shared);
    (void)font.covers(U'A');
    (void)font.units_per_em();
    check_shaping(font, text, direction);
  }
  return 0;
}
