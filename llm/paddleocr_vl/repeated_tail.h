#pragma once
// The runaway-loop detector of the recogniser's decoding: a generated text
// that ends in four or more copies of one short sequence is cut before the
// first copy.

#include <cstddef>
#include <optional>
#include <string_view>

namespace velumi::llm {

// Looks at the non-white-space characters of `text` (n of them): with n of
// at least 12, the first period p in 1…min(n/4, 12) whose last block of p
// characters is repeated k ≥ 4 times back to back at the end, with p·k ≥ 12,
// is a hit. Returns the byte offset of the first character of the earliest
// repeated block, or none. White space between copies does not hide them.
//
//   find_repeated_tail("Hello abababababab") == 6   (cut right after the space)
std::optional<std::size_t> find_repeated_tail(std::string_view text);

}  // namespace velumi::llm
