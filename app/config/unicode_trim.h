#pragma once
// Trimming Unicode white space (the White_Space property) from both ends of
// a UTF-8 text, as engine ids and stored keys are checked.

#include <string_view>

namespace velumi::app::config {

std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velumi::app::config
