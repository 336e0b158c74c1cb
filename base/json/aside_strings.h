#pragma once
// Parsing a JSON text whose long strings were kept out of it (a reader that
// gathered them elsewhere as they arrived, `StreamedText`), so that they are
// moved into the value tree instead of being scanned and copied again.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/json/error.h"
#include "base/json/value.h"

namespace velumi::json {

// A string kept out of a JSON text: the text holds `""` at `offset` in its
// place.
struct AsideString {
  std::size_t offset = 0;
  std::string text;
};

// Parses as `parse` does a text whose strings at the offsets of `aside`
// (ascending) were kept out of it: each such string, value or member name,
// is moved into the tree from `aside` instead of being read.
std::expected<Value, Error> parse(std::string_view text, std::span<AsideString> aside);

}  // namespace velumi::json
