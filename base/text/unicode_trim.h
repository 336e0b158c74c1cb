#pragma once
// Trimming Unicode white space (the White_Space property, `is_white_space`
// in base/text/utf8.h) from both ends of a UTF-8 text, as ids, stored keys,
// language names, project names and model replies are checked.

#include <string_view>

namespace velumi {

// The text without leading and trailing White_Space code points. Malformed
// bytes count as text, never as white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velumi
