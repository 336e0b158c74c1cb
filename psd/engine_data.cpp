/*
 * Produces the text-engine data of a type layer as a nested text format of dictionaries, arrays
 * and scalars. write_engine_data normalises the line ends of the text, measures its paragraphs,
 * builds one tree of EngineValue nodes and hands it to the recursive write_engine_value. The
 * normalised text must come first, because the paragraph lengths count its units and the tree
 * stores both. Keys travel down with the values, since the key decides how a real number is
 * spelled.
 */
#include "psd/engine_data.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text/utf8.h"

namespace velumi::psd {

namespace {

using V = EngineValue;

// Keys whose Reals always keep a decimal point, even when integral.
constexpr std::array<std::string_view, 27> kDecimalKeys{
    "XY",          "Axis",          "Zone",           "Tsume",           "Values",          "Leading",
    "GridSize",    "FontSize",      "EndIndent",      "PointBase",       "BoxBounds",       "SpaceAfter",
    "WordSpacing", "StartIndent",   "SpaceBefore",    "GridLeading",     "AutoLeading",     "GlyphSpacing",
    "OutlineWidth", "LetterSpacing", "VerticalScale", "BaselineShift",   "FirstLineIndent", "TransformPoint0",
    "TransformPoint1", "TransformPoint2", "HorizontalScale"};

V reals(std::initializer_list<double> values) {
  V array = V::make_array();
  for (double v : values) array.items.push_back(V::make_real(v));
  return array;
}

// A colour as the engine data states it: alpha first, each 0 to 1.
V colour(std::array<std::uint8_t, 4> rgba) {
  // Opaque blue {0, 0, 255, 255} becomes Values [ 1.0 0.0 0.0 1.0 ]; dividing by 255.0 rather than
  // 255 avoids integer division.
  V dict = V::make_dict();
  dict.add("Type", V::make_integer(1));
  dict.add("Values", reals({rgba[3] / 255.0, rgba[0] / 255.0, rgba[1] / 255.0, rgba[2] / 255.0}));
  return dict;
}

V adjustments() {
  V dict = V::make_dict();
  dict.add("Axis", reals({1.0, 0.0, 1.0}));
  dict.add("XY", reals({0.0, 0.0}));
  return dict;
}

// Wraps the properties given; an empty dictionary makes a sheet that overrides nothing and only
// names default style sheet 0.
V paragraph_sheet(V properties) {
  V sheet = V::make_dict();
  sheet.add("DefaultStyleSheet", V::make_integer(0));
  sheet.add("Properties", std::move(properties));
  return sheet;
}

// Justification: left 0, center 2, right 1.
std::int32_t justification(std::uint8_t alignment) {
  // Input 1 is center and 2 is right, the reverse of the output numbers, so the value can't be
  // passed through. Any other input falls back to left.
  switch (alignment) {
    case 1:
      return 2;
    case 2:
      return 1;
    default:
      return 0;
  }
}

// Only the justification depends on the layer; the rest are constants. The result is built once
// and copied into each paragraph run and both resource dictionaries, so all paragraphs share one
// alignment.
V paragraph_properties(std::uint8_t alignment) {
  V p = V::make_dict();
  p.add("Justification", V::make_integer(justification(alignment)));
  p.add("FirstLineIndent", V::make_real(0.0));
  p.add("StartIndent", V::make_real(0.0));
  p.add("EndIndent", V::make_real(0.0));
  p.add("SpaceBefore", V::make_real(0.0));
  p.add("SpaceAfter", V::make_real(0.0));
  p.add("AutoHyphenate", V::make_bool(true));
  p.add("HyphenatedWordSize", V::make_integer(6));
  p.add("PreHyphen", V::make_integer(2));
  p.add("PostHyphen", V::make_integer(2));
  p.add("ConsecutiveHyphens", V::make_integer(8));
  p.add("Zone", V::make_real(36.0));
  p.add("WordSpacing", reals({0.8, 1.0, 1.33}));
  p.add("LetterSpacing", reals({0.0, 0.0, 0.0}));
  p.add("GlyphSpacing", reals({1.0, 1.0, 1.0}));
  p.add("AutoLeading", V::make_real(1.2));
  p.add("LeadingType", V::make_integer(0));
  p.add("Hanging", V::make_bool(false));
  p.add("Burasagari", V::make_bool(false));
  p.add("KinsokuOrder", V::make_integer(0));
  p.add("EveryLineComposer", V::make_bool(false));
  return p;
}

// Keeps the low 32 bits and reads them as signed: 4294967297 becomes 1, and 4294967295 becomes -1.
std::int32_t low_32_bits(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The layer's own font, size, faux styles and colour. Attributes left out here, such as tracking,
// appear only in default_style_sheet_data.
V style_run_data(const PsdTypeData& t) {
  V s = V::make_dict();
  s.add("Font", V::make_integer(low_32_bits(t.font_index)));
  s.add("FontSize", V::make_real(t.font_size));
  s.add("FauxBold", V::make_bool(t.bold));
  s.add("FauxItalic", V::make_bool(t.italic));
  s.add("AutoKerning", V::make_bool(true));
  s.add("Kerning", V::make_integer(0));
  s.add("FillColor", colour(t.color));
  return s;
}

// The base style of the resource dictionaries. It takes just the font index from the layer; size,
// weight and colour are fixed, and the real ones come from style_run_data.
V default_style_sheet_data(const PsdTypeData& t) {
  constexpr std::array<std::uint8_t, 4> kBlack{0, 0, 0, 255};
  V s = V::make_dict();
  s.add("Font", V::make_integer(low_32_bits(t.font_index)));
  s.add("FontSize", V::make_real(12.0));
  s.add("FauxBold", V::make_bool(false));
  s.add("FauxItalic", V::make_bool(false));
  s.add("AutoLeading", V::make_bool(true));
  s.add("Leading", V::make_real(0.0));
  s.add("HorizontalScale", V::make_real(1.0));
  s.add("VerticalScale", V::make_real(1.0));
  s.add("Tracking", V::make_integer(0));
  s.add("AutoKerning", V::make_bool(true));
  s.add("Kerning", V::make_integer(0));
  s.add("BaselineShift", V::make_real(0.0));
  s.add("FontCaps", V::make_integer(0));
  s.add("FontBaseline", V::make_integer(0));
  s.add("Underline", V::make_bool(false));
  s.add("Strikethrough", V::make_bool(false));
  s.add("Ligatures", V::make_bool(true));
  s.add("DLigatures", V::make_bool(false));
  s.add("BaselineDirection", V::make_integer(2));
  s.add("Tsume", V::make_real(0.0));
  s.add("StyleRunAlignment", V::make_integer(2));
  s.add("Language", V::make_integer(0));
  s.add("NoBreak", V::make_bool(false));
  s.add("FillColor", colour(kBlack));
  s.add("StrokeColor", colour(kBlack));
  s.add("FillFlag", V::make_bool(true));
  s.add("StrokeFlag", V::make_bool(false));
  s.add("FillFirst", V::make_bool(true));
  s.add("YUnderline", V::make_integer(1));
  s.add("OutlineWidth", V::make_real(1.0));
  s.add("CharacterDirection", V::make_integer(0));
  s.add("HindiNumbers", V::make_bool(false));
  s.add("Kashida", V::make_integer(1));
  s.add("DiacriticPos", V::make_integer(2));
  return s;
}

// The arguments are UTF-8, which the writer turns into UTF-16. Keep and Hanging are the same for
// both sets; only the name and the forbidden line-start and line-end characters vary.
V kinsoku_set(std::string_view name, std::string_view no_start, std::string_view no_end) {
  V set = V::make_dict();
  set.add("Name", V::make_string(std::string(name)));
  set.add("NoStart", V::make_string(std::string(no_start)));
  set.add("NoEnd", V::make_string(std::string(no_end)));
  set.add("Keep", V::make_string("\u2015\u2025"));
  set.add("Hanging", V::make_string("、。.,"));
  return set;
}

// Called twice with the same arguments, for "ResourceDict" and "DocumentResources", so a change
// here affects both copies.
V resource_dict(const PsdTypeData& t, const V& properties) {
  V r = V::make_dict();
  V kinsoku = V::make_array();
  kinsoku.items.push_back(kinsoku_set(
      "PhotoshopKinsokuHard",
      "、。，．・：；？！ー―’”）〕］｝〉》」』】ヽヾゝゞ々ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ゛゜?!)]},.:;℃℉¢％‰",
      "‘“（〔［｛〈《「『【([{￥＄£＠§〒＃"));
  kinsoku.items.push_back(
      kinsoku_set("PhotoshopKinsokuSoft", "、。，．・：；？！’”）〕］｝〉》」』】ヽヾゝゞ々", "‘“（〔［｛〈《「『【"));
  r.add("KinsokuSet", std::move(kinsoku));
  V moji_kumi = V::make_array();
  for (int i = 1; i <= 4; ++i) {
    V set = V::make_dict();
    set.add("InternalName", V::make_string(fmt::format("Photoshop6MojiKumiSet{}", i)));
    moji_kumi.items.push_back(std::move(set));
  }
  r.add("MojiKumiSet", std::move(moji_kumi));
  // These zeros are positions in the sheet sets below, which hold one entry each; the same goes
  // for DefaultStyleSheet.
  r.add("TheNormalStyleSheet", V::make_integer(0));
  r.add("TheNormalParagraphSheet", V::make_integer(0));
  V paragraph_set = V::make_dict();
  paragraph_set.add("Name", V::make_string("Normal RGB"));
  paragraph_set.add("DefaultStyleSheet", V::make_integer(0));
  paragraph_set.add("Properties", properties);
  r.add("ParagraphSheetSet", V::make_array({std::move(paragraph_set)}));
  V style_set = V::make_dict();
  style_set.add("Name", V::make_string("Normal RGB"));
  style_set.add("StyleSheetData", default_style_sheet_data(t));
  r.add("StyleSheetSet", V::make_array({std::move(style_set)}));
  V fonts = V::make_array();
  // Fonts stay in the order of font_names, because "Font" in the style sheets is a position in
  // this list; sorting or removing duplicates would make text point to another font.
  for (const std::string& name : t.font_names) {
    V font = V::make_dict();
    font.add("Name", V::make_string(name));
    font.add("Script", V::make_integer(0));
    font.add("FontType", V::make_integer(0));
    font.add("Synthetic", V::make_integer(0));
    fonts.items.push_back(std::move(font));
  }
  r.add("FontSet", std::move(fonts));
  r.add("SuperscriptSize", V::make_real(0.583));
  r.add("SuperscriptPosition", V::make_real(0.333));
  r.add("SubscriptSize", V::make_real(0.583));
  r.add("SubscriptPosition", V::make_real(0.333));
  r.add("SmallCapSize", V::make_real(0.7));
  return r;
}

// `lengths` must be measured on the same `editor_text`, or the runs would not cover the stored
// text.
V engine_dict(const PsdTypeData& t, const std::string& editor_text, const std::vector<std::int32_t>& lengths,
              const V& properties) {
  // 1 for vertical text and 0 for horizontal: it is Procession as it stands and WritingDirection
  // when doubled, giving 2 or 0.
  const std::int32_t v = t.vertical ? 1 : 0;
  V e = V::make_dict();
  V editor = V::make_dict();
  editor.add("Text", V::make_string(editor_text));
  e.add("Editor", std::move(editor));

  V paragraph_run = V::make_dict();
  V default_paragraph = V::make_dict();
  default_paragraph.add("ParagraphSheet", paragraph_sheet(V::make_dict()));
  default_paragraph.add("Adjustments", adjustments());
  paragraph_run.add("DefaultRunData", std::move(default_paragraph));
  V paragraphs = V::make_array();
  V paragraph_lengths = V::make_array();
  // One run and one length per paragraph, pushed together so that the two arrays stay parallel.
  for (std::int32_t length : lengths) {
    V run = V::make_dict();
    run.add("ParagraphSheet", paragraph_sheet(properties));
    run.add("Adjustments", adjustments());
    paragraphs.items.push_back(std::move(run));
    paragraph_lengths.items.push_back(V::make_integer(length));
  }
  paragraph_run.add("RunArray", std::move(paragraphs));
  paragraph_run.add("RunLengthArray", std::move(paragraph_lengths));
  paragraph_run.add("IsJoinable", V::make_integer(1));
  e.add("ParagraphRun", std::move(paragraph_run));

  // A single style run covers the whole text, so its length is the sum of the paragraph lengths:
  // 2, 2 and 1 give 5. Both run lists thus end at the same unit.
  std::int32_t total = 0;
  for (std::int32_t length : lengths) total += length;
  V style_run = V::make_dict();
  V default_style = V::make_dict();
  V empty_sheet = V::make_dict();
  empty_sheet.add("StyleSheetData", V::make_dict());
  default_style.add("StyleSheet", std::move(empty_sheet));
  style_run.add("DefaultRunData", std::move(default_style));
  V run = V::make_dict();
  V sheet = V::make_dict();
  sheet.add("StyleSheetData", style_run_data(t));
  run.add("StyleSheet", std::move(sheet));
  style_run.add("RunArray", V::make_array({std::move(run)}));
  style_run.add("RunLengthArray", V::make_array({V::make_integer(total)}));
  style_run.add("IsJoinable", V::make_integer(2));
  e.add("StyleRun", std::move(style_run));

  V grid = V::make_dict();
  grid.add("GridIsOn", V::make_bool(false));
  grid.add("ShowGrid", V::make_bool(false));
  grid.add("GridSize", V::make_real(18.0));
  grid.add("GridLeading", V::make_real(22.0));
  grid.add("GridColor", colour({0, 0, 255, 255}));
  grid.add("GridLeadingFillColor", colour({0, 0, 255, 255}));
  grid.add("AlignLineHeightToGridFlags", V::make_bool(false));
  e.add("GridInfo", std::move(grid));
  e.add("AntiAlias", V::make_integer(4));
  e.add("UseFractionalGlyphWidths", V::make_bool(true));

  V base = V::make_dict();
  base.add("ShapeType", V::make_integer(1));
  base.add("TransformPoint0", reals({1.0, 0.0}));
  base.add("TransformPoint1", reals({0.0, 1.0}));
  base.add("TransformPoint2", reals({0.0, 0.0}));
  V photoshop = V::make_dict();
  photoshop.add("ShapeType", V::make_integer(1));
  // The box starts at 0, 0, so only its size enters: 300 by 80 gives [ 0.0 0.0 300.0 80.0 ].
  photoshop.add("BoxBounds", reals({0.0, 0.0, t.box_width, t.box_height}));
  photoshop.add("Base", std::move(base));
  V cookie = V::make_dict();
  cookie.add("Photoshop", std::move(photoshop));
  V lines = V::make_dict();
  lines.add("WritingDirection", V::make_integer(2 * v));
  lines.add("Children", V::make_array());
  V shape = V::make_dict();
  shape.add("ShapeType", V::make_integer(1));
  shape.add("Procession", V::make_integer(v));
  shape.add("Lines", std::move(lines));
  shape.add("Cookie", std::move(cookie));
  V shapes = V::make_dict();
  shapes.add("WritingDirection", V::make_integer(2 * v));
  shapes.add("Children", V::make_array({std::move(shape)}));
  V rendered = V::make_dict();
  rendered.add("Version", V::make_integer(1));
  rendered.add("Shapes", std::move(shapes));
  e.add("Rendered", std::move(rendered));
  return e;
}

void put_tabs(std::vector<std::uint8_t>& out, std::size_t depth) { out.insert(out.end(), depth, '\t'); }

void put_text(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// "(", FE FF, the UTF-16 big-endian units with every byte "(", ")" or "\"
// escaped by a backslash, ")".
void put_engine_string(std::vector<std::uint8_t>& out, std::string_view text) {
  out.push_back('(');
  out.push_back(0xFE);
  out.push_back(0xFF);
  // Escaping works on bytes, not characters, since either half of a unit can equal a delimiter:
  // U+5C0F has the high byte 5C, a backslash, and is written 5C 5C 0F.
  auto put_escaped = [&](std::uint8_t b) {
    if (b == '(' || b == ')' || b == '\\') out.push_back('\\');
    out.push_back(b);
  };
  for (char16_t unit : utf16_of(text)) {
    put_escaped(static_cast<std::uint8_t>(unit >> 8));
    put_escaped(static_cast<std::uint8_t>(unit));
  }
  out.push_back(')');
}

// A scalar's text, without prefix.
void put_scalar(std::vector<std::uint8_t>& out, const EngineValue& value, std::optional<std::string_view> key) {
  switch (value.kind) {
    case EngineValue::Kind::integer:
      put_text(out, fmt::format("{}", value.integer));
      break;
    case EngineValue::Kind::real:
      put_text(out, format_engine_real(value.real, key));
      break;
    case EngineValue::Kind::boolean:
      put_text(out, value.boolean ? "true" : "false");
      break;
    case EngineValue::Kind::string:
      put_engine_string(out, value.string);
      break;
    // Containers write nothing here; write_engine_value handles them before a scalar is reached.
    case EngineValue::Kind::array:
    case EngineValue::Kind::dict:
      break;
  }
}

bool is_container(const EngineValue& v) {
  return v.kind == EngineValue::Kind::array || v.kind == EngineValue::Kind::dict;
}

}  // namespace

// The factories set the kind along with the field it uses, because the writer picks the field by
// kind alone. make_dict leaves its entries to add.
EngineValue EngineValue::make_integer(std::int32_t v) {
  EngineValue value;
  value.kind = Kind::integer;
  value.integer = v;
  return value;
}

EngineValue EngineValue::make_real(double v) {
  EngineValue value;
  value.kind = Kind::real;
  value.real = v;
  return value;
}

EngineValue EngineValue::make_bool(bool v) {
  EngineValue value;
  value.kind = Kind::boolean;
  value.boolean = v;
  return value;
}

EngineValue EngineValue::make_string(std::string v) {
  EngineValue value;
  value.kind = Kind::string;
  value.string = std::move(v);
  return value;
}

EngineValue EngineValue::make_array(std::vector<EngineValue> items) {
  EngineValue value;
  value.kind = Kind::array;
  value.items = std::move(items);
  return value;
}

EngineValue EngineValue::make_dict() {
  EngineValue value;
  value.kind = Kind::dict;
  return value;
}

// Appends without looking for an equal key, so entries are written in the order of the calls and a
// repeated key would appear twice. Returns the node itself for chaining.
EngineValue& EngineValue::add(std::string key, EngineValue value) {
  entries.emplace_back(std::move(key), std::move(value));
  return *this;
}

// Spells a real as an integer where the key allows it: 12 under "FontSize" gives "12.0", while 12
// under an unlisted key, or with no key, gives "12".
std::string format_engine_real(double value, std::optional<std::string_view> key) {
  const bool keeps_point = key && std::ranges::find(kDecimalKeys, *key) != kDecimalKeys.end();
  // NaN goes this way too and so never reaches the integer cast below, where it would be undefined
  // behaviour.
  if (keeps_point || std::isnan(value) || std::trunc(value) != value) {
    std::string text = fmt::format("{:.5f}", value);
    // Rounds to five decimals, then trims zeros but keeps one digit after the point: "0.58300"
    // becomes "0.583" and "12.00000" stops at "12.0". Text without a point, such as "nan", stays
    // as it is.
    if (const auto point = text.find('.'); point != std::string::npos) {
      std::size_t end = text.size();
      while (end > point + 2 && text[end - 1] == '0') --end;
      text.resize(end);
    }
    return text;
  }
  // Clamping keeps the cast in range: 3e9 is written as 2147483647, and positive infinity
  // likewise.
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return fmt::format("{}", static_cast<std::int32_t>(std::clamp(value, kMin, kMax)));
}

// Writes one node and no line end after it; the caller adds that. `after_key` tells that "/Key"
// already stands on the line, and `key` is the nearest enclosing key, used for the number format.
void write_engine_value(std::vector<std::uint8_t>& out, const EngineValue& value, std::size_t depth, bool after_key,
                        std::optional<std::string_view> key) {
  // Without a key the value begins its own indented line. After a key, a dictionary opens on the
  // next line and anything else follows after a space.
  if (!after_key)
    put_tabs(out, depth);
  else
    out.push_back(value.kind == EngineValue::Kind::dict ? '\n' : ' ');

  switch (value.kind) {
    case EngineValue::Kind::array: {
      // One nested container is enough to spread the array over lines; otherwise it stays on one
      // line. An empty array takes the one-line form and gives "[ ]".
      if (std::ranges::any_of(value.items, is_container)) {
        put_text(out, "[\n");
        for (const EngineValue& item : value.items) {
          // Elements have no key of their own, so they inherit the array's; this is how the
          // numbers in "Values" or "XY" keep their point.
          write_engine_value(out, item, depth + 1, false, key);
          out.push_back('\n');
        }
        put_tabs(out, depth);
        out.push_back(']');
      } else {
        out.push_back('[');
        for (const EngineValue& item : value.items) {
          out.push_back(' ');
          put_scalar(out, item, key);
        }
        put_text(out, " ]");
      }
      return;
    }
    case EngineValue::Kind::dict:
      put_text(out, "<<\n");
      for (const auto& [entry_key, entry] : value.entries) {
        put_tabs(out, depth + 1);
        out.push_back('/');
        put_text(out, entry_key);
        // The entry's own key replaces the inherited one from here down.
        write_engine_value(out, entry, depth + 1, true, entry_key);
        out.push_back('\n');
      }
      put_tabs(out, depth);
      put_text(out, ">>");
      return;
    default:
      put_scalar(out, value, key);
      return;
  }
}

// Makes "\r" the only line end and adds a final one: "a\r\nb\n" becomes "a\rb\r\r", and empty text
// becomes "\r". The result therefore holds at least one paragraph.
std::string engine_editor_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // Skips the "\n" of a "\r\n" pair, which would otherwise count as a second, empty paragraph.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back('\r');
    } else if (text[i] == '\n') {
      out.push_back('\r');
    } else {
      out.push_back(text[i]);
    }
  }
  out.push_back('\r');
  return out;
}

// Counts UTF-16 units, the form in which the text is stored, with each "\r" belonging to the
// paragraph it ends. "a\rb\r\r" gives 2, 2, 1; a character beyond U+FFFF counts as 2.
std::vector<std::int32_t> engine_paragraph_lengths(std::string_view editor_text) {
  std::vector<std::int32_t> lengths;
  std::int32_t current = 0;
  for (char16_t unit : utf16_of(editor_text)) {
    ++current;
    if (unit == u'\r') {
      lengths.push_back(current);
      current = 0;
    }
  }
  // Covers text without a final "\r"; engine_editor_text adds one, so this is for other callers.
  if (current > 0) lengths.push_back(current);
  return lengths;
}

std::vector<std::uint8_t> write_engine_data(const PsdTypeData& type_data) {
  const std::string editor_text = engine_editor_text(type_data.text);
  const std::vector<std::int32_t> lengths = engine_paragraph_lengths(editor_text);
  const V properties = paragraph_properties(type_data.alignment);
  V root = V::make_dict();
  root.add("EngineDict", engine_dict(type_data, editor_text, lengths, properties));
  root.add("ResourceDict", resource_dict(type_data, properties));
  root.add("DocumentResources", resource_dict(type_data, properties));
  std::vector<std::uint8_t> out;
  // The root starts at depth 0 with no key; its dictionary supplies keys for everything below.
  write_engine_value(out, root, 0, false, std::nullopt);
  out.push_back('\n');
  return out;
}

}  // namespace velumi::psd
