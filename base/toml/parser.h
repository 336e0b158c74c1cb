#pragma once
// Our TOML 1.1 reader. `parse` reads a whole document into a tree of tables
// (base/toml/value.h) or fails with the first problem, at its position:
// syntax, a key written twice in one table ("duplicate key"), a table
// defined twice, invalid UTF-8. Integers are kept up to 128 bits; one that
// fits neither a signed nor an unsigned 128-bit number fails with "integer
// number overflowed", and a float literal that overflows to infinity with
// "floating-point number overflowed". Tables, arrays and dotted keys nest at
// most `kMaxNesting` levels deep, so that neither reading nor dropping a
// document can run out of stack; deeper text fails with "nesting exceeds 128
// levels".
//
//   auto doc = toml::parse(text);
//   if (!doc) return fail(toml::render(doc.error(), text));

#include <cstddef>
#include <expected>
#include <string_view>

#include "base/toml/parse_error.h"
#include "base/toml/value.h"

namespace velumi::toml {

// Each part of a key and each array or inline table opens one level.
inline constexpr std::size_t kMaxNesting = 128;

std::expected<Table, ParseError> parse(std::string_view text);

}  // namespace velumi::toml
