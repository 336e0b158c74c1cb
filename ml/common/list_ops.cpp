/*
 * Builds new lists out of ones the caller already holds: scores numbered, text split and cleaned,
 * tensors picked, rows flattened, token identifiers and colour values extracted. The functions
 * depend on no call order. Level selection goes through the bounds-checked template in the header,
 * and the four colour collectors share one fixed-width row copier. The score divisor and the sigma
 * schedule guard their divisions against zero.
 */
#include "ml/common/list_ops.h"

#include <algorithm>
#include <cmath>

namespace velumi::ml {

std::vector<std::pair<std::size_t, float>> enumerate_scores(std::vector<float> scores, std::size_t start) {
  std::vector<std::pair<std::size_t, float>> pairs;
  pairs.reserve(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) pairs.emplace_back(start + i, scores[i]);
  return pairs;
}

std::vector<std::string> strip_line_breaks_all(const std::vector<std::string>& lines) {
  std::vector<std::string> stripped;
  stripped.reserve(lines.size());
  for (const auto& line : lines) {
    std::string copy;
    copy.reserve(line.size());
    for (char c : line)
      if (c != '\n' && c != '\r') copy.push_back(c);
    stripped.push_back(std::move(copy));
  }
  return stripped;
}

std::vector<std::string> collect_dictionary_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a line ended by a line feed is trimmed, so "a\r\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos)
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Stepping past the line feed leaves empty text after a final one, which ends the loop, while
    // "a\n\nb" still yields an empty middle entry.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

Result<std::vector<at::Tensor>> select_feature_levels(std::span<const std::size_t> indices,
                                                      const std::vector<at::Tensor>& features) {
  // The element type is spelled out because the compiler cannot deduce it through the conversion
  // from vector to span.
  return pp_doclayout_v3::select_levels<at::Tensor>(indices, features);
}

std::vector<at::Tensor> collect_tensor_refs(const std::vector<at::Tensor>& tensors) { return tensors; }

std::vector<float> flatten_f32_rows(const std::vector<std::vector<float>>& rows) {
  std::vector<float> values;
  for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
  return values;
}

std::vector<std::uint8_t> collect_set_bytes(std::set<std::uint8_t> values) {
  return std::vector<std::uint8_t>(values.begin(), values.end());
}

namespace mit48px_ocr {

std::vector<std::uint32_t> collect_token_ids(std::vector<std::pair<std::size_t, float>> indexed) {
  std::vector<std::uint32_t> ids;
  ids.reserve(indexed.size());
  // Narrowed to 32 bits: an index beyond that range would wrap without an error.
  for (const auto& [index, score] : indexed) ids.push_back(static_cast<std::uint32_t>(index));
  return ids;
}

namespace {

template <std::size_t N>
std::vector<std::array<float, N>> first_row_values(const std::vector<std::vector<float>>& rows) {
  std::vector<std::array<float, N>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::array<float, N> values{};
    // The smaller of the two lengths bounds the copy: for N = 3, a row of one value 0.5 gives 0.5,
    // 0, 0, and a row of five loses its last two.
    std::copy_n(row.begin(), std::min(N, row.size()), values.begin());
    out.push_back(values);
  }
  return out;
}

}  // namespace

std::vector<std::array<float, 3>> collect_fg_colors(const std::vector<std::vector<float>>& rows) {
  return first_row_values<3>(rows);
}
std::vector<std::array<float, 3>> collect_bg_colors(const std::vector<std::vector<float>>& rows) {
  return first_row_values<3>(rows);
}
std::vector<std::array<float, 2>> collect_fg_indicators(const std::vector<std::vector<float>>& rows) {
  return first_row_values<2>(rows);
}
std::vector<std::array<float, 2>> collect_bg_indicators(const std::vector<std::vector<float>>& rows) {
  return first_row_values<2>(rows);
}

float normalised_score(float score, std::size_t token_count) {
  // Compared before subtracting, since 0 − 1 would wrap to a huge unsigned value. Three tokens and
  // a score of −3 give −1.5.
  std::size_t divisor = token_count > 1 ? token_count - 1 : 1;
  return score / static_cast<float>(divisor);
}

}  // namespace mit48px_ocr

namespace flux2_klein {

std::vector<double> shifted_sigmas(std::size_t first, std::size_t end, std::size_t n, double mu) {
  std::vector<double> sigmas;
  double shift = std::exp(mu);
  for (std::size_t i = first; i < end; ++i) {
    double t = 1.0;
    if (n > 1) {
      double nd = static_cast<double>(n);
      // With n = 4, t falls from 1 at i = 0 to 0.25 at i = 3, that is 1/n, and reaches 0 at i = 4.
      // A single step would divide by zero here, hence the test on n.
      t = 1.0 - (1.0 - 1.0 / nd) * static_cast<double>(i) / (nd - 1.0);
    }
    // The test on t keeps 1/t finite when i runs to n or beyond. With mu = 0 the shift is 1 and
    // sigma equals t; a larger mu raises the values between 0 and 1 and leaves both ends in place.
    sigmas.push_back(t <= 0.0 ? 0.0 : shift / (shift + 1.0 / t - 1.0));
  }
  return sigmas;
}

}  // namespace flux2_klein

}  // namespace velumi::ml
