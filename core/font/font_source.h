#pragma once
// Where a usable font face comes from: the operating system's fonts or the
// Google Fonts catalogue. Only ever written, as "system" or "google".

#include <cstdint>
#include <string_view>

namespace velumi::core {

enum class FontSource : std::uint8_t { system = 0, google = 1 };

constexpr std::string_view text_of(FontSource source) {
  return source == FontSource::system ? "system" : "google";
}

}  // namespace velumi::core
