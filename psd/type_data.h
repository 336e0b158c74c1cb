#pragma once
// What a text layer carries so that an image editor's type tool can reopen
// it as live type: the text, its box and transform, font, size, colour and
// paragraph settings. Built by the layer list for every text layer when the
// export asks for editable type; read by the type-tool block and the text
// engine data writers.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velumi::psd {

struct PsdTypeData {
  std::string text;                     // trimmed of Unicode white space
  std::vector<std::string> font_names;  // the document's, referred to by `font_index`
  std::array<double, 4> bounds{};       // left, top, right, bottom
  std::array<double, 6> transform{};    // xx, xy, yx, yy, tx, ty
  std::uint64_t font_index = 0;
  double font_size = 0;
  double box_width = 1;
  double box_height = 1;
  std::int32_t text_index = 0;  // the layer's number n ("TL 00n")
  std::array<std::uint8_t, 4> color{0, 0, 0, 255};
  bool vertical = false;
  bool bold = false;
  bool italic = false;
  std::uint8_t alignment = 0;  // 0 left, 1 center, 2 right
};

}  // namespace velumi::psd
