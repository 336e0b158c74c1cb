#pragma once
// Reply bodies as text: the bytes decoded by their byte-order mark, else by
// the charset the Content-Type names, else as UTF-8; bytes that do not
// decode become U+FFFD. An unknown charset decodes as UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace velumi::runtime {

// The "charset" parameter of a Content-Type value, unquoted, when present.
std::optional<std::string> content_type_charset(std::string_view content_type);

// UTF-8 text of `body`.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);
// The same, reusing the body's buffer when it already is well-formed UTF-8.
std::string decode_body_text(std::string&& body, std::optional<std::string_view> content_type);

}  // namespace velumi::runtime
