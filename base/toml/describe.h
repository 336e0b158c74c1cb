#pragma once
// How a record reader names the value it found when it refuses one:
// "boolean `true`", "integer `-1`", "integer `…` as i128", "floating point
// `30.0`", "string \"30\"", "map" (tables and date-times), "sequence".

#include <string>

#include "base/toml/value.h"

namespace velumi::toml {

std::string describe(const Value& value);

// A float in plain decimal notation with the fewest digits that read back as
// the same number, ".0" appended when it has no decimal point: 30.0,
// 100000000000000000000.0, 0.0000001.
std::string plain_float_text(double value);

// The text quoted as a debug string: double quotes, backslash escapes for
// quotes, backslashes and control characters.
std::string debug_quoted(std::string_view text);

}  // namespace velumi::toml
