#pragma once
// The five sizes of the anime-text YOLO12 network and the widths, repeats and
// flags each one derives from its depth and width multiples. A weight file of
// a size holds exactly these shapes. Free of the tensor engine.

#include <cstdint>
#include <string_view>

namespace velumi::ml {

// In this order; printed as its lower-case letter.
enum class AnimeTextYoloSize : std::uint8_t { n, s, m, l, x };
// The anime-text detector's name for the same choice.
using AnimeTextVariant = AnimeTextYoloSize;

namespace anime_text {

inline constexpr AnimeTextYoloSize kAllSizes[] = {AnimeTextYoloSize::n, AnimeTextYoloSize::s, AnimeTextYoloSize::m,
                                                  AnimeTextYoloSize::l, AnimeTextYoloSize::x};

// "n", "s", "m", "l" or "x".
std::string_view size_letter(AnimeTextYoloSize size);
// "yolo12n_animetext.safetensors" and so on.
std::string_view weight_file_name(AnimeTextYoloSize size);

// c(k) = 8 · ceil(k · width / 8), the ceiling taken in double precision and
// saturated at 0.
std::uint64_t scaled_channels(double k, double width);

// Everything the network's layer table reads of a size.
struct AnimeTextYoloDims {
  double depth = 0;
  double width = 0;
  std::uint64_t c64 = 0, c128 = 0, c256 = 0, c512 = 0;
  std::uint64_t cap = 0;  // the deepest level's width, not scaled further
  std::uint64_t backbone_c3k2_repeats = 0;  // max(round(2 · depth), 1)
  std::uint64_t backbone_a2c2f_repeats = 0;  // max(round(4 · depth), 1)
  std::uint64_t neck_repeats = 0;
  bool backbone_c3k = false;  // m, l, x
  bool residual = false;      // l, x: the backbone's attention blocks scale by "gamma"
  double mlp_ratio = 2.0;     // 1.2 for l and x

  bool operator==(const AnimeTextYoloDims&) const = default;
};

AnimeTextYoloDims anime_text_dims(AnimeTextYoloSize size);

}  // namespace anime_text
}  // namespace velumi::ml
