#include <string>
#include <utility>

#include "core/protocol/enum_readers.h"
#include "core/protocol/text_readers.h"

namespace velumi::core::protocol {

Rgba read_rgba(json::Source& src) {
  Rgba c{};
  json::read_fixed(src, 4, [&](std::size_t i) { c[i] = json::read_u8(src); });
  return c;
}

Rgb read_rgb(json::Source& src) {
  Rgb c{};
  json::read_fixed(src, 3, [&](std::size_t i) { c[i] = json::read_u8(src); });
  return c;
}

namespace {

constexpr std::string_view untagged_failure = "data did not match any variant of untagged enum Repr";

// The flags written out: an object of at most "italic" and "bold", each once,
// or an array of exactly two; each value a boolean or null (off).
std::optional<TextShaderEffect> flags_repr(const json::Value& v) {
  auto flag = [](const json::Value& f) -> std::optional<bool> {
    if (f.is_null()) return false;
    if (f.is_bool()) return f.as_bool();
    return std::nullopt;
  };
  TextShaderEffect out;
  if (v.is_array()) {
    const auto& items = v.as_array();
    if (items.size() != 2) return std::nullopt;
    auto italic = flag(items[0]), bold = flag(items[1]);
    if (!italic || !bold) return std::nullopt;
    return TextShaderEffect{*italic, *bold};
  }
  if (!v.is_object()) return std::nullopt;
  bool seen_italic = false, seen_bold = false;
  for (const auto& m : v.as_object()) {
    auto value = flag(m.value);
    if (!value) return std::nullopt;
    if (m.name == "italic" && !seen_italic) {
      seen_italic = true;
      out.italic = *value;
    } else if (m.name == "bold" && !seen_bold) {
      seen_bold = true;
      out.bold = *value;
    } else {
      return std::nullopt;  // an undeclared or repeated member
    }
  }
  return out;
}

}  // namespace
}  // namespace velumi::core::protocol

namespace velumi::json {

using namespace velumi::core;
using namespace velumi::core::protocol;

TextShaderEffect Reader<TextShaderEffect>::read(Source& src) {
  // An untagged union: the value is buffered whole and tried against each
  // form in turn; why a form did not fit is not reported.
  const Value v = src.take_value();
  if (auto flags = flags_repr(v)) return *flags;
  if (v.is_string()) {
    auto parsed = TextShaderEffect::parse(v.as_string());
    if (!parsed) src.fail(parsed.error());
    return *parsed;
  }
  src.fail(std::string(untagged_failure));
  std::unreachable();
}

TextStrokeStyle Reader<TextStrokeStyle>::read(Source& src) {
  static constexpr MemberSpec members[] = {
      {"enabled", Presence::defaulted}, {"color", Presence::defaulted}, {"widthPx", Presence::optional_defaulted}};
  TextStrokeStyle out;  // enabled, opaque white, no width
  read_record(src, {"TextStrokeStyle", members}, [&](std::size_t m) {
    switch (m) {
      case 0: out.enabled = read_bool(src); break;
      case 1: out.color = read_rgba(src); break;
      case 2: out.width_px = read_optional(src, [&] { return read_f32(src); }); break;
    }
  });
  return out;
}

TextStyle Reader<TextStyle>::read(Source& src) {
  // The sequence form may leave off the alignment; the other five elements
  // must be there (null standing for an absent optional one).
  static constexpr MemberSpec members[] = {
      {"fontFamilies", Presence::required}, {"fontSize", Presence::optional},
      {"color", Presence::required},        {"effect", Presence::optional},
      {"stroke", Presence::optional},       {"textAlign", Presence::optional_defaulted}};
  TextStyle out;
  read_record(src, {"TextStyle", members}, [&](std::size_t m) {
    switch (m) {
      case 0:
        read_list(src, [&](std::size_t) { out.font_families.push_back(read_string(src)); });
        break;
      case 1: out.font_size = read_optional(src, [&] { return read_f32(src); }); break;
      case 2: out.color = read_rgba(src); break;
      case 3: out.effect = read_optional(src, [&] { return Reader<TextShaderEffect>::read(src); }); break;
      case 4: out.stroke = read_optional(src, [&] { return Reader<TextStrokeStyle>::read(src); }); break;
      case 5: out.text_align = read_optional(src, [&] { return read_text_align(src); }); break;
    }
  });
  return out;
}

}  // namespace velumi::json
