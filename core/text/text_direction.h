#pragma once
// The two small enumerations of text layout, with their text forms. Text
// forms are exact: case matters and no other spelling is accepted.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velumi::core {

// Reading axis of a text block.
enum class TextDirection : std::uint8_t { horizontal = 0, vertical = 1 };

// Horizontal alignment of lines.
enum class TextAlign : std::uint8_t { left = 0, center = 1, right = 2 };

constexpr std::string_view text_of(TextDirection d) {
  return d == TextDirection::horizontal ? "horizontal" : "vertical";
}

constexpr std::string_view text_of(TextAlign a) {
  switch (a) {
    case TextAlign::left: return "left";
    case TextAlign::center: return "center";
    case TextAlign::right: return "right";
  }
  return "left";
}

constexpr std::optional<TextDirection> parse_text_direction(std::string_view text) {
  if (text == "horizontal") return TextDirection::horizontal;
  if (text == "vertical") return TextDirection::vertical;
  return std::nullopt;
}

constexpr std::optional<TextAlign> parse_text_align(std::string_view text) {
  if (text == "left") return TextAlign::left;
  if (text == "center") return TextAlign::center;
  if (text == "right") return TextAlign::right;
  return std::nullopt;
}

}  // namespace velumi::core
