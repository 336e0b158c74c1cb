#pragma once
// Masking a secret (a provider's API key, an account token) in any text a
// service hands back before the text is quoted, logged or returned.
// Services echo a key in more forms than the one we sent: percent-encoded in a URL, `\u`-escaped in JSON, base64 in a
// Basic credential, lower-cased, or split over two lines. The text is
// compared on a normalised copy (percent escapes and JSON escapes decoded,
// line breaks dropped, ASCII letters lower-cased) against the key and its
// base64 forms, and every stretch of the original that matched is replaced.

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace velumi {

// `text` with every form of `secret` (when at least 4 bytes after trimming,
// so a placeholder key cannot mangle messages) shown as "[REDACTED]".
std::string redact(std::string text, std::string_view secret);
// The error with `secret` masked in every message of its chain.
Error redact(const Error& error, std::string_view secret);

}  // namespace velumi
