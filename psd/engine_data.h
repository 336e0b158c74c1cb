#pragma once
// The text engine data of an editable text layer: a dictionary notation
// written as text (Dicts "<< /Key value >>", Arrays "[ ]", Integers, Reals,
// Bools and UTF-16 Strings) that an image editor's type tool reads to
// re-create the layer's text, paragraphs, style run, text box and fonts.
// It is embedded byte for byte in the layer's type-tool block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "psd/type_data.h"

namespace velumi::psd {

// One node of the engine data tree.
struct EngineValue {
  enum class Kind : std::uint8_t { integer, real, boolean, string, array, dict };

  Kind kind = Kind::integer;
  std::int32_t integer = 0;
  double real = 0;
  bool boolean = false;
  std::string string;  // UTF-8
  std::vector<EngineValue> items;
  std::vector<std::pair<std::string, EngineValue>> entries;  // in insertion order

  static EngineValue make_integer(std::int32_t v);
  static EngineValue make_real(double v);
  static EngineValue make_bool(bool v);
  static EngineValue make_string(std::string v);
  static EngineValue make_array(std::vector<EngineValue> items = {});
  static EngineValue make_dict();

  // Adds an entry to a Dict; returns it for chaining.
  EngineValue& add(std::string key, EngineValue value);
};

// The whole engine data of one text layer, ending with a line feed.
std::vector<std::uint8_t> write_engine_data(const PsdTypeData& type_data);

// Appends `value` and everything inside it. `depth` counts indentation
// levels; `after_key` says the value follows its key on the same line;
// `key` is the entry the value belongs to (it chooses how Reals are written).
void write_engine_value(std::vector<std::uint8_t>& out, const EngineValue& value, std::size_t depth, bool after_key,
                        std::optional<std::string_view> key);

// One Real: five decimals with trailing zeros cut (at least one kept) when
// the key always keeps a decimal point or the value is not integral;
// otherwise an integer clamped to 32 bits.
std::string format_engine_real(double value, std::optional<std::string_view> key);

// The editor text: every line break one carriage return, plus a closing one.
std::string engine_editor_text(std::string_view text);

// The lengths of the editor text's paragraphs in UTF-16 code units, each
// paragraph ending with (and counting) its carriage return.
std::vector<std::int32_t> engine_paragraph_lengths(std::string_view editor_text);

}  // namespace velumi::psd
