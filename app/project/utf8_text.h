#pragma once
// File names are bytes on Linux; where a name must be shown or stored as
// text (project identifiers, archive entry names) these tell valid UTF-8
// from the rest.

#include <string>
#include <string_view>

#include "base/text/utf8.h"

namespace velumi::app {

// The text with every invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace velumi::app
