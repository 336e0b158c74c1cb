/*
 * Reads the label list and turns one row of network output into a font prediction. The decoder
 * ranks the class logits, looks up each kept class in the labels by its position, and maps the
 * style columns through a sigmoid to colours, pixel sizes and an angle. Columns are indexed
 * directly, so a row must hold all 6162 values.
 */
#include "ml/font_detector/font_outputs.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "ml/common/config/json_config.h"

using velumi::ml::font_detector::FontLabelEntry;

FontLabelEntry velumi::json::Reader<FontLabelEntry>::read(Source& src) {
  using P = Presence;
  // The case numbers below are positions in this list, so reordering it means renumbering them.
  static constexpr MemberSpec members[] = {{"path", P::required}, {"language", P::optional}, {"serif", P::required}};
  FontLabelEntry out;
  read_record(src, {"FontLabelEntry", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.path = read_string(src); break;
      case 1: out.language = read_optional(src, [&] { return read_string(src); }); break;
      case 2: out.serif = read_bool(src); break;
    }
  });
  return out;
}

namespace velumi::ml::font_detector {
namespace {

// Style columns after the 6150 font logits.
constexpr std::size_t kHorizontal = 6150, kVertical = 6151, kTextRed = 6152, kFontSize = 6155, kStrokeWidth = 6156,
                      kStrokeRed = 6157, kLineSpacing = 6160, kAngle = 6161;

// For a very negative x the exponential overflows to infinity and the result is exactly 0, so a
// decoded size can be zero.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// σ limited to at most 1 (a NaN σ counts as 1).
float unit_sigmoid(float x) { return std::fmin(sigmoid(x), 1.0f); }

// `red` is the column of the first channel; green and blue follow it. A logit of 0 gives 0.5 × 255
// = 127.5, which rounds to 128.
core::Rgb colour(std::span<const float> row, std::size_t red) {
  core::Rgb rgb{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float v = std::round(unit_sigmoid(row[red + c]) * 255.0f);
    rgb[c] = static_cast<std::uint8_t>(std::fmin(std::fmax(v, 0.0f), 255.0f));
  }
  return rgb;
}

// Whether `x` ranks above a kept logit: by value, NaN below every number
// (so a NaN only fills free places at the end, also when it comes first).
bool ranks_above(float x, float kept) { return !std::isnan(x) && (std::isnan(kept) || x > kept); }

// The k highest logits, highest first, each with its softmax probability;
// equal logits keep the lower class first. NaN logits are left out of the
// maximum and of the normalising sum.
std::vector<core::TopFont> top_fonts(std::span<const float> logits, std::size_t top_k) {
  const std::size_t k = std::min(top_k, kFontClassCount);
  float m = -std::numeric_limits<float>::infinity();
  for (float x : logits.first(kFontClassCount))
    if (x > m) m = x;
  // Subtracting the maximum keeps each exponential at 1 or below, so large logits cannot overflow.
  double z = 0.0;
  for (float x : logits.first(kFontClassCount))
    if (!std::isnan(x)) z += std::exp(static_cast<double>(x - m));
  // With a finite maximum z is at least 1, because the top class adds exp(0). The floor matters
  // when there is none, as with all-NaN logits, and the negated test also catches a NaN sum.
  if (!(z >= DBL_MIN)) z = DBL_MIN;

  std::vector<core::TopFont> kept;
  kept.reserve(k + 1);
  for (std::size_t i = 0; i < kFontClassCount; ++i) {
    const float x = logits[i];
    // Scanning past equal logits puts a later class behind an earlier one. With k = 2 and logits
    // 1, 3, 2 the list goes from class 0 to classes 1, 0 and then 1, 2, as class 0 is pushed out.
    std::size_t at = 0;
    while (at < kept.size() && !ranks_above(x, kept[at].score)) ++at;
    if (at >= k) continue;
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), core::TopFont{i, x});
    if (kept.size() > k) kept.pop_back();
  }
  // Scores stay raw logits until the ranking is done, since ranks_above compares them with raw
  // logits.
  for (core::TopFont& top : kept)
    top.score = static_cast<float>(std::exp(static_cast<double>(top.score - m)) / z);
  return kept;
}

}  // namespace

Result<std::vector<FontLabelEntry>> load_font_labels(const std::filesystem::path& path) {
  auto text = read_utf8_text(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("Failed to read labels file {}", path.string())));
  std::vector<FontLabelEntry> labels;
  auto failure = json::read_body_with(*text, [&](json::Source& src) {
    json::read_list(src, [&](std::size_t) { labels.push_back(json::Reader<FontLabelEntry>::read(src)); });
  });
  if (failure)
    return fail(json_config_error(*failure).context(fmt::format("Failed to parse labels file {}", path.string())));
  return labels;
}

std::vector<core::NamedFontPrediction> named_font_predictions(std::span<const core::TopFont> top_fonts,
                                                              std::span<const FontLabelEntry> labels) {
  std::vector<core::NamedFontPrediction> named;
  for (const core::TopFont& top : top_fonts) {
    // A class beyond the label list is skipped, so the result can be shorter than `top_fonts`;
    // match entries by index, not by position.
    if (top.index >= labels.size()) continue;
    const FontLabelEntry& label = labels[top.index];
    named.push_back({top.index, label.path, label.language, top.score, label.serif});
  }
  return named;
}

core::FontPrediction decode_font_outputs(std::span<const float> row, std::uint32_t crop_width, std::size_t top_k,
                                         std::span<const FontLabelEntry> labels) {
  core::FontPrediction prediction;
  if (top_k > 0) {
    prediction.top_fonts = top_fonts(row, top_k);
    prediction.named_fonts = named_font_predictions(prediction.top_fonts, labels);
  }
  // A tie, or a NaN in either column, gives horizontal.
  prediction.direction =
      row[kVertical] > row[kHorizontal] ? core::TextDirection::vertical : core::TextDirection::horizontal;
  prediction.text_color = colour(row, kTextRed);
  prediction.stroke_color = colour(row, kStrokeRed);
  const auto width = static_cast<float>(crop_width);
  // Sizes are predicted as a share of the original crop's width: a logit of 0 on a 200-pixel crop
  // gives 100 pixels.
  prediction.font_size_px = unit_sigmoid(row[kFontSize]) * width;
  prediction.stroke_width_px = unit_sigmoid(row[kStrokeWidth]) * width;
  const float spacing = unit_sigmoid(row[kLineSpacing]) * width;
  // The gap between lines is relative to the font size: spacing 10 with size 40 gives 1.25. A size
  // of 0 cannot divide and takes the fixed 1.2.
  prediction.line_height = prediction.font_size_px > 0.0f ? spacing / prediction.font_size_px + 1.0f : 1.2f;
  // Maps to −90…90 degrees, with a logit of 0 meaning no tilt. The plain sigmoid lets a NaN
  // through, unlike the sizes above.
  prediction.angle_deg = (sigmoid(row[kAngle]) - 0.5f) * 180.0f;
  return prediction;
}

}  // namespace velumi::ml::font_detector
