#pragma once
// Whether two values of a scene member are the same value, as a person
// looking at the page would say: a NaN is the same as a NaN (a detector
// that gave no confidence leaves one), where `==` says it differs from
// itself. A job that tells the user's edits from untouched members
// compares with this, so that a member nobody touched never reads as
// edited.
//
//   same_value(node.confidence, other.confidence);   // NaN and NaN: true

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/scene/transform.h"
#include "core/text/font_prediction.h"
#include "core/text/text_style.h"

namespace velumi::app::pipeline {

inline bool same_value(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Records with floats, member by member; a member added to one of them
// belongs here too.
bool same_value(const core::Transform& a, const core::Transform& b);
bool same_value(const core::TextStrokeStyle& a, const core::TextStrokeStyle& b);
bool same_value(const core::TextStyle& a, const core::TextStyle& b);
bool same_value(const core::TopFont& a, const core::TopFont& b);
bool same_value(const core::NamedFontPrediction& a, const core::NamedFontPrediction& b);
bool same_value(const core::FontPrediction& a, const core::FontPrediction& b);

template <class T>
bool same_value(const std::optional<T>& a, const std::optional<T>& b);
template <class T>
bool same_value(const std::vector<T>& a, const std::vector<T>& b);
template <class T, std::size_t N>
bool same_value(const std::array<T, N>& a, const std::array<T, N>& b);

// Anything without floats in it.
template <class T>
bool same_value(const T& a, const T& b) {
  return a == b;
}

template <class T>
bool same_value(const std::optional<T>& a, const std::optional<T>& b) {
  return a.has_value() == b.has_value() && (!a || same_value(*a, *b));
}

template <class T>
bool same_value(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_value(a[i], b[i])) return false;
  return true;
}

template <class T, std::size_t N>
bool same_value(const std::array<T, N>& a, const std::array<T, N>& b) {
  for (std::size_t i = 0; i < N; ++i)
    if (!same_value(a[i], b[i])) return false;
  return true;
}

}  // namespace velumi::app::pipeline
