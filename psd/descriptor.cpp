/*
 * Turns descriptor trees into bytes and assembles the type-tool block from two of them.
 * write_type_tool_block first builds the text and warp trees in memory, then writes them between
 * fixed header numbers, the transform and the bounds. write_action_descriptor walks a tree item by
 * item and calls itself for nested objects. IDs are checked before they are written, and the first
 * bad one ends the write with an error; bytes appended until then stay in the buffer.
 */
#include "psd/descriptor.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "psd/byte_writer.h"
#include "psd/engine_data.h"

namespace velumi::psd {

namespace {

using bytes::Buffer;

// The ID quoted as debug output shows a string: quotes and backslashes
// escaped, control characters as \n, \r, \t or \u{hex}.
std::string quoted_id(std::string_view id) {
  std::string out = "\"";
  // A byte that decodes to nothing advances by one, a character by its full length, so the loop
  // always ends.
  for (std::size_t pos = 0; pos < id.size();) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence_at(id, pos, c);
    if (length == 0) {  // a byte that starts no character
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(id[pos]));
      ++pos;
      continue;
    }
    if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(id.substr(pos, length));
    pos += length;
  }
  return out + "\"";
}

// A descriptor string: u32 units + 1, the units, a u16 terminator.
void put_descriptor_string(Buffer& out, std::string_view text) {
  // The count is in UTF-16 units, not characters, and includes the terminator: "Hi" gives 00000003
  // 0048 0069 0000, and an empty string gives 00000001 0000.
  const std::u16string units = utf16_of(text);
  bytes::put_u32(out, static_cast<std::uint32_t>(units.size() + 1));
  for (char16_t unit : units) bytes::put_u16(out, unit);
  bytes::put_u16(out, 0);
}

// Checks first, so a bad ID adds nothing to the buffer.
PsdResult<void> put_checked_id(Buffer& out, std::string_view id) {
  if (auto ok = check_descriptor_id(id); !ok) return ok;
  write_descriptor_id(out, id);
  return {};
}

PsdDescriptorValue enum_value(std::string type, std::string value) {
  return {PsdDescriptorEnum{.type = std::move(type), .value = std::move(value)}};
}

}  // namespace

// Items keep the order of the calls, which is also the order in the written bytes; an existing key
// is not looked up or replaced.
void push_descriptor_item(PsdDescriptor& descriptor, std::string key, PsdDescriptorValue value) {
  descriptor.items.emplace_back(std::move(key), std::move(value));
}

// The nested tree moves into shared ownership, so copies of the value point to the same constant
// descriptor.
PsdDescriptorValue descriptor_object(PsdDescriptor nested) {
  return {PsdDescriptorObject{std::make_shared<const PsdDescriptor>(std::move(nested))}};
}

PsdDescriptor make_bounds_descriptor(std::string class_id, double left, double top, double right, double bottom) {
  PsdDescriptor bounds{.name = {}, .class_id = std::move(class_id), .items = {}};
  // "Top " needs its trailing space: with four bytes it is written in the short form, like the
  // other three keys.
  push_descriptor_item(bounds, "Left", {PsdUnitFloat{left}});
  push_descriptor_item(bounds, "Top ", {PsdUnitFloat{top}});
  push_descriptor_item(bounds, "Rght", {PsdUnitFloat{right}});
  push_descriptor_item(bounds, "Btom", {PsdUnitFloat{bottom}});
  return bounds;
}

PsdResult<void> check_descriptor_id(std::string_view id) {
  // An empty ID would be written as a bare u32 0, the mark of the short form, and a reader would
  // take the next four bytes for the ID.
  if (id.empty()) return std::unexpected(PsdExportError::invalid_descriptor("descriptor IDs must not be empty"));
  // The cast matters where char is signed: byte 0xE9 would otherwise compare as -23 and pass.
  if (std::ranges::any_of(id, [](char c) { return static_cast<unsigned char>(c) > 127; }))
    return std::unexpected(PsdExportError::invalid_descriptor("descriptor IDs must be ASCII: " + quoted_id(id)));
  return {};
}

// Does no checking; callers run check_descriptor_id first. "TxLr" becomes 00000000 and its four
// bytes, "warp" becomes 00000004 and its bytes, "bounds" becomes 00000006 and its bytes.
void write_descriptor_id(std::vector<std::uint8_t>& out, std::string_view id) {
  constexpr std::array<std::string_view, 4> kLengthPrefixed{"warp", "time", "hold", "list"};
  const bool short_form = id.size() == 4 && std::ranges::find(kLengthPrefixed, id) == kLengthPrefixed.end();
  bytes::put_u32(out, short_form ? 0 : static_cast<std::uint32_t>(id.size()));
  bytes::put_tag(out, id);
}

PsdResult<void> write_action_descriptor(std::vector<std::uint8_t>& out, const PsdDescriptor& descriptor) {
  // Checked ahead of the name, which precedes the class ID in the output, so a bad class ID leaves
  // this descriptor wholly unwritten.
  if (auto ok = check_descriptor_id(descriptor.class_id); !ok) return ok;
  put_descriptor_string(out, descriptor.name);
  write_descriptor_id(out, descriptor.class_id);
  bytes::put_u32(out, static_cast<std::uint32_t>(descriptor.items.size()));
  for (const auto& [key, item] : descriptor.items) {
    if (auto ok = put_checked_id(out, key); !ok) return ok;
    // A return inside the visitor would leave only the lambda, so failures are carried out in this
    // variable; it starts as success.
    PsdResult<void> written;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // Each branch writes a four-byte type tag and then the payload. The last else serves
          // nested objects, so a new alternative in the variant needs its own branch before it.
          if constexpr (std::is_same_v<T, std::string>) {
            bytes::put_tag(out, "TEXT");
            put_descriptor_string(out, v);
          } else if constexpr (std::is_same_v<T, PsdDescriptorEnum>) {
            // Both IDs are checked before the tag, so an enum is written whole or not at all; its
            // key is already in the buffer by then.
            if (auto ok = check_descriptor_id(v.type); !ok) {
              written = ok;
            } else if (auto ok_value = check_descriptor_id(v.value); !ok_value) {
              written = ok_value;
            } else {
              bytes::put_tag(out, "enum");
              write_descriptor_id(out, v.type);
              write_descriptor_id(out, v.value);
            }
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            bytes::put_tag(out, "long");
            bytes::put_i32(out, v);
          } else if constexpr (std::is_same_v<T, double>) {
            bytes::put_tag(out, "doub");
            bytes::put_f64(out, v);
          } else if constexpr (std::is_same_v<T, PsdUnitFloat>) {
            bytes::put_tag(out, "UntF");
            bytes::put_tag(out, "#Pxl");
            bytes::put_f64(out, v.pixels);
          } else if constexpr (std::is_same_v<T, PsdRawData>) {
            bytes::put_tag(out, "tdta");
            bytes::put_u32(out, static_cast<std::uint32_t>(v.bytes.size()));
            out.insert(out.end(), v.bytes.begin(), v.bytes.end());
          } else {
            // The pointer must not be null; descriptor_object always supplies one.
            bytes::put_tag(out, "Objc");
            written = write_action_descriptor(out, *v.descriptor);
          }
        },
        item.value);
    if (!written) return written;
  }
  return {};
}

PsdResult<std::vector<std::uint8_t>> write_type_tool_block(const PsdTypeData& t) {
  const std::string orientation = t.vertical ? "Vrtc" : "Hrzn";
  const auto [left, top, right, bottom] = t.bounds;

  PsdDescriptor text{.name = {}, .class_id = "TxLr", .items = {}};
  push_descriptor_item(text, "Txt ", {t.text});
  push_descriptor_item(text, "textGridding", enum_value("textGridding", "None"));
  push_descriptor_item(text, "Ornt", enum_value("Ornt", orientation));
  push_descriptor_item(text, "AntA", enum_value("Annt", "antiAliasSharp"));
  // Both rectangles carry the same four numbers and differ only in class ID and key.
  push_descriptor_item(text, "bounds", descriptor_object(make_bounds_descriptor("bounds", left, top, right, bottom)));
  push_descriptor_item(text, "boundingBox",
                       descriptor_object(make_bounds_descriptor("boundingBox", left, top, right, bottom)));
  push_descriptor_item(text, "TextIndex", {t.text_index});
  push_descriptor_item(text, "EngineData", {PsdRawData{write_engine_data(t)}});

  PsdDescriptor warp{.name = {}, .class_id = "warp", .items = {}};
  push_descriptor_item(warp, "warpStyle", enum_value("warpStyle", "warpNone"));
  // The literal must stay 0.0: a plain 0 would select the integer alternative and be tagged "long"
  // instead of "doub".
  push_descriptor_item(warp, "warpValue", {0.0});
  push_descriptor_item(warp, "warpPerspective", {0.0});
  push_descriptor_item(warp, "warpPerspectiveOther", {0.0});
  push_descriptor_item(warp, "warpRotate", enum_value("Ornt", orientation));
  push_descriptor_item(warp, "bounds", descriptor_object(make_bounds_descriptor("bounds", left, top, right, bottom)));

  Buffer out;
  bytes::put_u16(out, 1);
  for (double v : t.transform) bytes::put_f64(out, v);
  bytes::put_u16(out, 50);
  bytes::put_u32(out, 16);
  // The error is wrapped again because the two result types differ; the partly filled local buffer
  // is dropped.
  if (auto ok = write_action_descriptor(out, text); !ok) return std::unexpected(ok.error());
  bytes::put_u16(out, 1);
  bytes::put_u32(out, 16);
  if (auto ok = write_action_descriptor(out, warp); !ok) return std::unexpected(ok.error());
  // The order here is top, left, bottom, right in 32-bit floats, unlike the left, top, right,
  // bottom doubles inside the descriptors.
  bytes::put_f32(out, static_cast<float>(top));
  bytes::put_f32(out, static_cast<float>(left));
  bytes::put_f32(out, static_cast<float>(bottom));
  bytes::put_f32(out, static_cast<float>(right));
  // Counting from 0 is right because the buffer holds this block alone.
  bytes::pad_to_4(out, 0);
  return out;
}

}  // namespace velumi::psd
