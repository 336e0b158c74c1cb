#pragma once
// JSON readers of the text records of the document model: the text style
// (with its outline and shader effect), the font prediction, the transform,
// the text data and its patch. Each reads the object form and the sequence
// form (members in declaration order) from either source:
//
//   auto style = json::read_body<core::TextStyle>(bytes);
//   auto patch = json::read_value<core::TextDataPatch>(value);
//
// Null in a patch member leaves the member unchanged, like absence: no JSON
// form clears a member of a `TextDataPatch`.

#include "base/json/read.h"
#include "core/op/record_patch.h"
#include "core/scene/transform.h"
#include "core/text/font_prediction.h"
#include "core/text/text_data.h"
#include "core/text/text_shader_effect.h"
#include "core/text/text_style.h"

namespace velumi::json {

template <>
struct Reader<core::TextShaderEffect> {
  static core::TextShaderEffect read(Source& src);
};
template <>
struct Reader<core::TextStrokeStyle> {
  static core::TextStrokeStyle read(Source& src);
};
template <>
struct Reader<core::TextStyle> {
  static core::TextStyle read(Source& src);
};
template <>
struct Reader<core::TopFont> {
  static core::TopFont read(Source& src);
};
template <>
struct Reader<core::NamedFontPrediction> {
  static core::NamedFontPrediction read(Source& src);
};
template <>
struct Reader<core::FontPrediction> {
  static core::FontPrediction read(Source& src);
};
template <>
struct Reader<core::Transform> {
  static core::Transform read(Source& src);
};
template <>
struct Reader<core::TextData> {
  static core::TextData read(Source& src);
};
template <>
struct Reader<core::TextDataPatch> {
  static core::TextDataPatch read(Source& src);
};

}  // namespace velumi::json

namespace velumi::core::protocol {

// A colour of four (text style) or three (font prediction) u8 channels.
Rgba read_rgba(json::Source& src);
Rgb read_rgb(json::Source& src);
// A list of quadrilaterals: each four points of two 32-bit floats.
std::vector<LinePolygon> read_line_polygons(json::Source& src);

}  // namespace velumi::core::protocol
