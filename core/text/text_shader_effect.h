#pragma once
// Italic and bold, as two independent flags. Both false is upright regular.
//
// `parse` reads the human text form: flag names in any letter case joined
// by white space, ",", "+" or "|"; "none" and "normal" add nothing; the empty
// text is the empty set. An unknown token fails with
// "Unknown shader effect: underline. Valid: italic, bold".

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velumi::core {

struct TextShaderEffect {
  bool italic = false;
  bool bold = false;

  static std::expected<TextShaderEffect, std::string> parse(std::string_view text);

  // The flag names in declaration order: "italic", "bold".
  static std::span<const std::string_view> flag_names();

  bool operator==(const TextShaderEffect&) const = default;
};

}  // namespace velumi::core
