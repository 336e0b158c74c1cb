/*
 * Reads a text block's data and the patch that changes it, both driven by one table of member
 * names. `read_record` works out which member comes next and passes its index; the switch then
 * reads that member's value from the same source. Both readers share the `Field` indices and the
 * names, and differ in how they treat null. The enum, the name table and the two switches must
 * therefore stay in step.
 */
#include "core/protocol/enum_readers.h"
#include "core/protocol/identifier_readers.h"
#include <array>

#include "core/protocol/text_readers.h"

namespace velumi::core::protocol {

// The list may have any length, and an empty one gives an empty vector. Each polygon must have
// exactly four points and each point exactly two numbers.
std::vector<LinePolygon> read_line_polygons(json::Source& src) {
  std::vector<LinePolygon> polygons;
  json::read_list(src, [&](std::size_t) {
    // The reference is used only until this element is finished. The next `emplace_back` may move
    // the vector's storage and leave it dangling, so it must not be kept longer.
    LinePolygon& polygon = polygons.emplace_back();
    json::read_fixed(src, 4, [&](std::size_t p) {
      json::read_fixed(src, 2, [&](std::size_t c) { polygon[p][c] = json::read_f32(src); });
    });
  });
  return polygons;
}

namespace {

// The fifteen members of both records, in declaration order.
enum Field : std::size_t {
  // The values serve as array positions and as case labels, running from `confidence` at 0 to
  // `lock_layout_box` at 14. They also set the order of the sequence form, so a member put in the
  // middle shifts the meaning of all later positions.
  confidence, source_lang, source_direction, rendered_direction, line_polygons, rotation_deg,
  detected_font_size_px, detector, text, translation, style, font_prediction, sprite, sprite_transform,
  lock_layout_box,
};

// Matched to the enum by position: `source_direction` is 2, so "sourceDirection" has to be the
// third entry.
constexpr std::string_view field_names[] = {
    "confidence", "sourceLang", "sourceDirection", "renderedDirection", "linePolygons",
    "rotationDeg", "detectedFontSizePx", "detector", "text", "translation",
    "style", "fontPrediction", "sprite", "spriteTransform", "lockLayoutBox"};

// Every member may be left off the end of the sequence form; only
// `confidence` and `lockLayoutBox` refuse null (in `TextData`).
constexpr auto members = [] {
  std::array<json::MemberSpec, 15> specs{};
  for (std::size_t m = 0; m < specs.size(); ++m) {
    // True for indices 0 and 14 only. These are the two members the switch below reads without
    // `read_optional`, so the table and the switch have to agree.
    const bool plain = m == confidence || m == lock_layout_box;
    specs[m] = {field_names[m], plain ? json::Presence::defaulted : json::Presence::optional_defaulted};
  }
  return specs;
}();

// In a patch `confidence` and `lockLayoutBox` may be null as well, since each member must be able
// to say "no change".
constexpr auto patch_members = [] {
  std::array<json::MemberSpec, 15> specs{};
  for (std::size_t m = 0; m < specs.size(); ++m) specs[m] = {field_names[m], json::Presence::optional_defaulted};
  return specs;
}();

// A double-optional patch member: null leaves it (like absence), a value
// sets it. No JSON form clears it.
template <class T, class F>
void read_patch_member(json::Source& src, Clearable<T>& member, F&& read) {
  // Assigns only when a value was read; otherwise the member stays as the new patch had it. An
  // empty string is a value: "" sets the text to empty, while null leaves it alone.
  if (auto v = json::read_optional(src, read)) member = std::move(*v);
}

}  // namespace
}  // namespace velumi::core::protocol

namespace velumi::json {

using namespace velumi::core;
using namespace velumi::core::protocol;

// Starts from a default record, so a member left off keeps its default. Each case must read
// exactly one value, since the source moves on from where the case stops.
TextData Reader<TextData>::read(Source& src) {
  TextData out;
  auto string = [&] { return read_string(src); };
  auto f32 = [&] { return read_f32(src); };
  read_record(src, {"TextData", core::protocol::members}, [&](std::size_t m) {
    switch (m) {
      // Read directly and not as an optional, because the record holds a plain float with no empty
      // state for null to map to.
      case confidence: out.confidence = read_f32(src); break;
      case source_lang: out.source_lang = read_optional(src, string); break;
      case source_direction: out.source_direction = read_optional(src, [&] { return read_text_direction(src); }); break;
      case rendered_direction: out.rendered_direction = read_optional(src, [&] { return read_text_direction(src); }); break;
      case line_polygons: out.line_polygons = read_optional(src, [&] { return read_line_polygons(src); }); break;
      case rotation_deg: out.rotation_deg = read_optional(src, f32); break;
      case detected_font_size_px: out.detected_font_size_px = read_optional(src, f32); break;
      case detector: out.detector = read_optional(src, string); break;
      case text: out.text = read_optional(src, string); break;
      case translation: out.translation = read_optional(src, string); break;
      case style: out.style = read_optional(src, [&] { return Reader<TextStyle>::read(src); }); break;
      case font_prediction: out.font_prediction = read_optional(src, [&] { return Reader<FontPrediction>::read(src); }); break;
      case sprite: out.sprite = read_optional(src, [&] { return read_blob_ref(src); }); break;
      case sprite_transform: out.sprite_transform = read_optional(src, [&] { return Reader<Transform>::read(src); }); break;
      case lock_layout_box: out.lock_layout_box = read_bool(src); break;
    }
  });
  return out;
}

// The same walk as above, but the result records which members were given. Thirteen go through
// `read_patch_member`; the first and last are plain optionals, where empty already means
// unchanged.
TextDataPatch Reader<TextDataPatch>::read(Source& src) {
  TextDataPatch out;
  auto string = [&] { return read_string(src); };
  auto f32 = [&] { return read_f32(src); };
  auto direction = [&] { return read_text_direction(src); };
  read_record(src, {"TextDataPatch", patch_members}, [&](std::size_t m) {
    switch (m) {
      case confidence: out.confidence = read_optional(src, f32); break;
      case source_lang: read_patch_member(src, out.source_lang, string); break;
      case source_direction: read_patch_member(src, out.source_direction, direction); break;
      case rendered_direction: read_patch_member(src, out.rendered_direction, direction); break;
      case line_polygons: read_patch_member(src, out.line_polygons, [&] { return read_line_polygons(src); }); break;
      case rotation_deg: read_patch_member(src, out.rotation_deg, f32); break;
      case detected_font_size_px: read_patch_member(src, out.detected_font_size_px, f32); break;
      case detector: read_patch_member(src, out.detector, string); break;
      case text: read_patch_member(src, out.text, string); break;
      case translation: read_patch_member(src, out.translation, string); break;
      // The style is read with the full `TextStyle` reader, so a patch carries a complete style
      // and not single style members. The font prediction and sprite transform work the same way.
      case style: read_patch_member(src, out.style, [&] { return Reader<TextStyle>::read(src); }); break;
      case font_prediction: read_patch_member(src, out.font_prediction, [&] { return Reader<FontPrediction>::read(src); }); break;
      case sprite: read_patch_member(src, out.sprite, [&] { return read_blob_ref(src); }); break;
      case sprite_transform: read_patch_member(src, out.sprite_transform, [&] { return Reader<Transform>::read(src); }); break;
      case lock_layout_box: out.lock_layout_box = read_optional(src, [&] { return read_bool(src); }); break;
    }
  });
  return out;
}

}  // namespace velumi::json
