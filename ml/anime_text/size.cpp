/*
 * Derives a network size's layer dimensions from one table row. anime_text_dims looks the row up,
 * scales the channel counts and repeats by its multiples, and sets the flags by comparing sizes.
 * The functions are pure lookups and arithmetic with no shared mutable state.
 */
#include "ml/anime_text/size.h"

#include <algorithm>
#include <cmath>

namespace velumi::ml::anime_text {
namespace {

struct SizeRow {
  std::string_view letter;
  std::string_view file;
  double depth;
  double width;
  std::uint64_t cap;
  std::uint64_t neck_repeats;
};

// Rows are indexed by the enum's value, so they must stay in the enumerators' order.
constexpr SizeRow kRows[] = {
    {"n", "yolo12n_animetext.safetensors", 0.5, 0.25, 256, 1},
    {"s", "yolo12s_animetext.safetensors", 0.5, 0.5, 512, 1},
    {"m", "yolo12m_animetext.safetensors", 0.5, 1.0, 512, 1},
    {"l", "yolo12l_animetext.safetensors", 1.0, 1.0, 512, 2},
    {"x", "yolo12x_animetext.safetensors", 1.0, 1.5, 768, 2},
};

const SizeRow& row(AnimeTextYoloSize size) { return kRows[static_cast<std::size_t>(size)]; }

// At depth 0.5, 2 repeats become 1 and 4 become 2; the lower bound keeps a stage from vanishing at
// small depths.
std::uint64_t repeats(double n, double depth) {
  // std::round rounds half away from zero.
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(n * depth)), 1);
}

}  // namespace

std::string_view size_letter(AnimeTextYoloSize size) { return row(size).letter; }

std::string_view weight_file_name(AnimeTextYoloSize size) { return row(size).file; }

// For k = 64 and width 0.25 the ceiling is 2, giving 16 channels. Testing the ceiling first keeps
// a negative or NaN value out of the unsigned cast.
std::uint64_t scaled_channels(double k, double width) {
  const double ceiling = std::ceil(k * width * 0.125);
  return ceiling > 0 ? 8 * static_cast<std::uint64_t>(ceiling) : 0;
}

AnimeTextYoloDims anime_text_dims(AnimeTextYoloSize size) {
  const SizeRow& r = row(size);
  const bool big = size >= AnimeTextYoloSize::l;
  AnimeTextYoloDims d;
  d.depth = r.depth;
  d.width = r.width;
  d.c64 = scaled_channels(64, r.width);
  d.c128 = scaled_channels(128, r.width);
  d.c256 = scaled_channels(256, r.width);
  d.c512 = scaled_channels(512, r.width);
  d.cap = r.cap;
  d.backbone_c3k2_repeats = repeats(2, r.depth);
  d.backbone_a2c2f_repeats = repeats(4, r.depth);
  d.neck_repeats = r.neck_repeats;
  d.backbone_c3k = size >= AnimeTextYoloSize::m;
  d.residual = big;
  d.mlp_ratio = big ? 1.2 : 2.0;
  return d;
}

}  // namespace velumi::ml::anime_text
