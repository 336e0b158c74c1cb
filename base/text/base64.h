#pragma once
// Base64 and base64url (RFC 4648), strict in what they read: a text that
// any other byte sequence could also have produced is refused, so that a
// token or a data URL decodes one way only. Strict means: only the
// alphabet's characters, no white space, no characters after the padding,
// and zero bits in the unused low bits of the last character.

#include <optional>
#include <string>
#include <string_view>

namespace velumi {

enum class Base64Alphabet : unsigned char {
  standard,  // "+" and "/"
  url_safe,  // "-" and "_"
};

enum class Base64Padding : unsigned char {
  none,      // no "=", the length is never 1 more than a multiple of 4
  required,  // the length is a multiple of 4, with one or two "=" as needed
};

// The base64 text of `bytes`.
std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::required);

// The bytes of `text`, or none when it is not strictly in that form.
std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::standard,
                                         Base64Padding padding = Base64Padding::required);

}  // namespace velumi
