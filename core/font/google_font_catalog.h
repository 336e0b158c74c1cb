#pragma once
// Records of the Google Fonts catalogue that the program carries: families,
// their category and subsets, and the downloadable file of each style and
// weight. Plain values, read once and then only read. Several variants of a
// variable font name the same file.

#include <cstdint>
#include <string>
#include <vector>

namespace velumi::core {

struct GoogleFontVariant {
  std::string style;  // "normal" or "italic"
  std::uint16_t weight = 0;
  std::string filename;

  bool operator==(const GoogleFontVariant&) const = default;
};

struct GoogleFontEntry {
  std::string family;  // as the catalogue spells it; may hold spaces
  std::string category;
  std::vector<std::string> subsets;
  std::vector<GoogleFontVariant> variants;

  bool operator==(const GoogleFontEntry&) const = default;
};

struct GoogleFontCatalog {
  std::vector<GoogleFontEntry> fonts;  // catalogue order

  bool operator==(const GoogleFontCatalog&) const = default;
};

}  // namespace velumi::core
