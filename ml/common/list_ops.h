#pragma once
// Small list-building steps shared by the inference code of several models:
// each takes lists its caller produced and returns a new list, in input order
// unless its comment says otherwise. None keeps state.

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"

namespace velumi::ml {

// (start + i, scores[i]) for every score.
std::vector<std::pair<std::size_t, float>> enumerate_scores(std::vector<float> scores, std::size_t start);

// Each line copied without any line feed or carriage return, wherever it stands.
std::vector<std::string> strip_line_breaks_all(const std::vector<std::string>& lines);

// One entry per line of a dictionary file. A line ends at a line feed; the
// line feed and every carriage return just before it are dropped; a last line
// without line feed counts; no extra line follows a final line feed.
std::vector<std::string> collect_dictionary_lines(std::string_view text);

// The tensors at `indices`, in index order (shared, not copied); an index
// outside the list is an error.
Result<std::vector<at::Tensor>> select_feature_levels(std::span<const std::size_t> indices,
                                                      const std::vector<at::Tensor>& features);

// Shallow handles of every tensor, in order, for concatenation.
std::vector<at::Tensor> collect_tensor_refs(const std::vector<at::Tensor>& tensors);

// `end - first` empty lists (none when end <= first), one per class.
template <class T>
std::vector<std::vector<T>> empty_class_buckets(std::size_t first, std::size_t end) {
  return std::vector<std::vector<T>>(end > first ? end - first : 0);
}

// All rows of class 0, then class 1, …, each class in its own order.
template <class T>
std::vector<T> collect_detection_rows(std::vector<std::vector<T>> per_class) {
  std::vector<T> rows;
  for (auto& bucket : per_class)
    for (auto& row : bucket) rows.push_back(std::move(row));
  return rows;
}

// All values, row after row.
std::vector<float> flatten_f32_rows(const std::vector<std::vector<float>>& rows);

// The values in ascending order, each once.
std::vector<std::uint8_t> collect_set_bytes(std::set<std::uint8_t> values);

namespace pp_doclayout_v3 {
// The values at `indices`, in index order; an index outside the list is an error.
template <class T>
Result<std::vector<T>> select_levels(std::span<const std::size_t> indices, std::span<const T> values) {
  std::vector<T> selected;
  selected.reserve(indices.size());
  for (std::size_t index : indices) {
    if (index >= values.size()) return fail("level index {} is outside the {} levels", index, values.size());
    selected.push_back(values[index]);
  }
  return selected;
}
}  // namespace pp_doclayout_v3

namespace mit48px_ocr {

// The indices as token identifiers.
std::vector<std::uint32_t> collect_token_ids(std::vector<std::pair<std::size_t, float>> indexed);

// score / max(token_count − 1, 1), in 32-bit floats.
float normalised_score(float score, std::size_t token_count);

// Whether `a` is below `b` in the IEEE total order of floats (−NaN < −∞ < … <
// −0 < +0 < … < +∞ < +NaN).
inline bool total_order_less(float a, float b) {
  auto key = [](float v) {
    auto bits = std::bit_cast<std::int32_t>(v);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  };
  return key(a) < key(b);
}

// Runs through the candidates from `best`: each replaces the current best
// unless its normalised score is lower, so on equal scores the later wins.
// `H` has `tokens` (a sized list, the start token first) and `score` (float).
template <class H>
H best_hypothesis(const std::vector<H>& hypotheses, H best) {
  for (const H& h : hypotheses)
    if (!total_order_less(normalised_score(h.score, h.tokens.size()), normalised_score(best.score, best.tokens.size())))
      best = h;
  return best;
}

// The same over the hypotheses of input line `region` (`H::sample`).
template <class H>
H best_hypothesis_for_region(const std::vector<H>& hypotheses, std::size_t region, H best) {
  for (const H& h : hypotheses)
    if (h.sample == region && !total_order_less(normalised_score(h.score, h.tokens.size()),
                                                normalised_score(best.score, best.tokens.size())))
      best = h;
  return best;
}

// Cache entry `layer` of every hypothesis (`H::cache`), as shared handles.
// Every hypothesis holds that entry by construction of the beam search.
template <class H>
std::vector<at::Tensor> gather_hypothesis_caches(const std::vector<H>& hypotheses, std::size_t layer) {
  std::vector<at::Tensor> entries;
  entries.reserve(hypotheses.size());
  for (const H& h : hypotheses) entries.push_back(h.cache[layer]);
  return entries;
}

// The last token of every hypothesis; each holds at least its start token.
template <class H>
Result<std::vector<std::uint32_t>> last_tokens(const std::vector<H>& hypotheses) {
  std::vector<std::uint32_t> tokens;
  tokens.reserve(hypotheses.size());
  for (const H& h : hypotheses) {
    if (h.tokens.empty()) return fail("hypothesis has bos token");
    tokens.push_back(h.tokens.back());
  }
  return tokens;
}

// The first values of every row of a colour head's output: three for the
// colour heads, two for the indicator heads (a shorter row leaves zeros).
std::vector<std::array<float, 3>> collect_fg_colors(const std::vector<std::vector<float>>& rows);
std::vector<std::array<float, 3>> collect_bg_colors(const std::vector<std::vector<float>>& rows);
std::vector<std::array<float, 2>> collect_fg_indicators(const std::vector<std::vector<float>>& rows);
std::vector<std::array<float, 2>> collect_bg_indicators(const std::vector<std::vector<float>>& rows);

}  // namespace mit48px_ocr

// `n` copies of `hypothesis`: one latest-best slot per line of a beam search.
template <class H>
std::vector<std::optional<H>> repeat_beam_hypothesis(const std::optional<H>& hypothesis, std::size_t n) {
  return std::vector<std::optional<H>>(n, hypothesis);
}

namespace flux2_klein {
// One sigma per step i in [first, end): t = 1 when n <= 1, else
// 1 − (1 − 1/n)·i/(n − 1); sigma = 0 when t <= 0, else e^μ / (e^μ + 1/t − 1).
std::vector<double> shifted_sigmas(std::size_t first, std::size_t end, std::size_t n, double mu);
}  // namespace flux2_klein

}  // namespace velumi::ml
