#pragma once

namespace velumi::toml {

// A character a TOML key may hold without quotes.
constexpr bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace velumi::toml
