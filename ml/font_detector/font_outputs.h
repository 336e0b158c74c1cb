#pragma once
// Reading the font classifier's answer: the label list that names its 6150
// font classes, and the decoding of one row of its 6162 output columns into
// a `core::FontPrediction`. Free of the tensor engine.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/read.h"
#include "core/text/font_prediction.h"

namespace velumi::ml::font_detector {

inline constexpr std::size_t kFontClassCount = 6150;
inline constexpr std::size_t kStyleColumnCount = 12;
inline constexpr std::size_t kOutputColumnCount = kFontClassCount + kStyleColumnCount;  // 6162

// One font class of "font-labels-ex.json".
struct FontLabelEntry {
  std::string path;  // the font's identifier; the name of a named prediction
  std::optional<std::string> language;
  bool serif = false;

  bool operator==(const FontLabelEntry&) const = default;
};

// The label file: a JSON array, element i naming class i, each an object
// {"path", "language" (may be missing or null), "serif"} or an array of
// those three. Fails with "Failed to read labels file {path}" or "Failed to
// parse labels file {path}" over the cause.
Result<std::vector<FontLabelEntry>> load_font_labels(const std::filesystem::path& path);

// One named prediction for each top font whose class has a label, in order.
std::vector<core::NamedFontPrediction> named_font_predictions(std::span<const core::TopFont> top_fonts,
                                                              std::span<const FontLabelEntry> labels);

// One output row (6162 values) of a crop `crop_width` pixels wide:
// the `top_k` most probable classes (at most 6150; ties keep the lower
// class; NaN logits only fill free places), their named forms, the
// direction, the colours and the sizes as the style columns give them.
core::FontPrediction decode_font_outputs(std::span<const float> row, std::uint32_t crop_width, std::size_t top_k,
                                         std::span<const FontLabelEntry> labels);

}  // namespace velumi::ml::font_detector

template <>
struct velumi::json::Reader<velumi::ml::font_detector::FontLabelEntry> {
  static velumi::ml::font_detector::FontLabelEntry read(Source& src);
};
