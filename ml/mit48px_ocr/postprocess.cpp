/*
 * Turns decoded token ids and per-position colour values into text with average colours, first per
 * line and then per block. region_result walks one line's positions, and merge_block_results
 * groups the finished lines by block and averages them. Both end in mean_colour, which expects
 * sums on the 0 to 255 scale. Block colours are built from line colours that are already rounded,
 * so every line of a block weighs the same.
 */
#include "ml/mit48px_ocr/postprocess.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ml/common/list_ops.h"

namespace velumi::ml::mit48px_ocr {
namespace {

using ColourBytes = std::array<std::uint8_t, 3>;

// Rounded half away from zero, clamped to a byte.
std::uint8_t colour_byte(float value) {
  const float rounded = std::round(value);
  // The negated test also catches NaN, whose conversion to an integer is undefined, as it is for
  // values outside the byte's range; hence both limits come before the cast.
  if (!(rounded > 0.0f)) return 0;
  return rounded >= 255.0f ? 255 : static_cast<std::uint8_t>(rounded);
}

ColourBytes mean_colour(const std::array<float, 3>& sums, std::size_t count) {
  // Black stands in when nothing was counted, which avoids dividing by zero.
  if (count == 0) return {0, 0, 0};
  const auto n = static_cast<float>(count);
  return {colour_byte(sums[0] / n), colour_byte(sums[1] / n), colour_byte(sums[2] / n)};
}

void add_scaled(std::array<float, 3>& sums, const std::array<float, 3>& colour) {
  for (std::size_t c = 0; c < 3; ++c) sums[c] += 255.0f * colour[c];
}

}  // namespace

Mit48pxRegionResult region_result(const LineRecognition& line, const std::vector<std::string>& dictionary,
                                  std::string_view space_token) {
  // The shortest of the five lists bounds the walk, so index i is valid in each of them.
  const std::size_t positions = std::min({line.token_ids.size(), line.fg_colors.size(), line.bg_colors.size(),
                                          line.fg_indicators.size(), line.bg_indicators.size()});
  std::string text;
  std::array<float, 3> fg_sums{}, bg_sums{};
  std::size_t fg_count = 0, bg_count = 0;
  for (std::size_t i = 0; i < positions; ++i) {
    const std::uint32_t id = line.token_ids[i];
    const std::string_view symbol = id < dictionary.size() ? std::string_view(dictionary[id]) : kUnknownSymbol;
    // Both markers are handled before any sum is touched, so they add neither text nor colour.
    if (symbol == kStartSymbol) continue;
    if (symbol == kEndSymbol) break;
    text += symbol == space_token ? std::string_view(" ") : symbol;
    // A tie counts as not set.
    const bool foreground = line.fg_indicators[i][1] > line.fg_indicators[i][0];
    if (foreground) {
      add_scaled(fg_sums, line.fg_colors[i]);
      ++fg_count;
    }
    const bool background = line.bg_indicators[i][1] > line.bg_indicators[i][0];
    // Every visited symbol adds to the background. With one flagged position of background 1.0 and
    // one unflagged of foreground 0.0, the mean is 127.5, stored as 128.
    add_scaled(bg_sums, background ? line.bg_colors[i] : line.fg_colors[i]);
    ++bg_count;
  }
  return Mit48pxRegionResult{
      .text = strip_line_breaks_all({text}).front(),
      .confidence = line.probability,
      .fg_color = mean_colour(fg_sums, fg_count),
      .bg_color = mean_colour(bg_sums, bg_count),
  };
}

std::vector<Mit48pxBlockResult> merge_block_results(const std::vector<Mit48pxRegionResult>& lines,
                                                    std::span<const std::size_t> line_blocks,
                                                    std::size_t block_count) {
  std::vector<std::vector<const Mit48pxRegionResult*>> per_block(block_count);
  // Lines without a block entry, or with a block number out of range, are left out. The stored
  // pointers refer into `lines` and are used only during this call.
  for (std::size_t j = 0; j < lines.size() && j < line_blocks.size(); ++j)
    if (line_blocks[j] < block_count) per_block[line_blocks[j]].push_back(&lines[j]);

  std::vector<Mit48pxBlockResult> blocks;
  blocks.reserve(block_count);
  for (std::size_t b = 0; b < block_count; ++b) {
    Mit48pxBlockResult result;
    result.block_index = b;
    const auto& own = per_block[b];
    // A block without lines keeps its default values but is still appended, so result b always
    // describes block b.
    if (!own.empty()) {
      std::vector<std::string> texts;
      float confidence = 0;
      std::array<float, 3> fg{}, bg{};
      for (const Mit48pxRegionResult* line : own) {
        texts.push_back(line->text);
        confidence += line->confidence;
        for (std::size_t c = 0; c < 3; ++c) {
          fg[c] += static_cast<float>(line->fg_color[c]);
          bg[c] += static_cast<float>(line->bg_color[c]);
        }
      }
      for (const std::string& text : strip_line_breaks_all(texts)) result.text += text;
      // A plain mean, regardless of text length: 0.9 and 0.5 give 0.7.
      result.confidence = confidence / static_cast<float>(own.size());
      result.fg_color = mean_colour(fg, own.size());
      result.bg_color = mean_colour(bg, own.size());
    }
    blocks.push_back(std::move(result));
  }
  return blocks;
}

}  // namespace velumi::ml::mit48px_ocr
