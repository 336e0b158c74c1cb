/*
 * Compares the records member by member, sending floating-point members and nested records back
 * through the `same_value` overloads, so a NaN deep inside a record still matches a NaN; a member
 * left out of its `&&` chain could change without being noticed.
 */
#include "app/pipeline/job/same_value.h"

namespace velumi::app::pipeline {

// Exact, with no tolerance: rotations of 0 and 360 degrees differ.
bool same_value(const core::Transform& a, const core::Transform& b) {
  return same_value(a.x, b.x) && same_value(a.y, b.y) && same_value(a.width, b.width) &&
         same_value(a.height, b.height) && same_value(a.rotation_deg, b.rotation_deg);
}

// The width counts even when both strokes are disabled.
bool same_value(const core::TextStrokeStyle& a, const core::TextStrokeStyle& b) {
  return a.enabled == b.enabled && a.color == b.color && same_value(a.width_px, b.width_px);
}

bool same_value(const core::TextStyle& a, const core::TextStyle& b) {
  // `stroke` holds a float width, so a plain `==` could find a NaN width unequal to itself.
  return a.font_families == b.font_families && same_value(a.font_size, b.font_size) && a.color == b.color &&
         a.effect == b.effect && same_value(a.stroke, b.stroke) && a.text_align == b.text_align;
}

bool same_value(const core::TopFont& a, const core::TopFont& b) {
  return a.index == b.index && same_value(a.score, b.score);
}

bool same_value(const core::NamedFontPrediction& a, const core::NamedFontPrediction& b) {
  return a.index == b.index && a.name == b.name && a.language == b.language &&
         same_value(a.probability, b.probability) && a.serif == b.serif;
}

// Font lists match position by position: the same fonts in another order differ.
bool same_value(const core::FontPrediction& a, const core::FontPrediction& b) {
  return same_value(a.top_fonts, b.top_fonts) && same_value(a.named_fonts, b.named_fonts) &&
         a.direction == b.direction && a.text_color == b.text_color && a.stroke_color == b.stroke_color &&
         same_value(a.font_size_px, b.font_size_px) && same_value(a.stroke_width_px, b.stroke_width_px) &&
         same_value(a.line_height, b.line_height) && same_value(a.angle_deg, b.angle_deg);
}

}  // namespace velumi::app::pipeline
