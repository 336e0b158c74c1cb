#pragma once
// Masking secrets (a provider's API key, an account token, a sign-in code)
// in any text a service hands back before the text is quoted, logged or
// returned.
//
// Services echo a secret in more forms than the one we sent: percent-encoded
// in a URL (once or twice over), `\u`-escaped in JSON, as HTML character
// references, base64 in a Basic credential, base64 of its UTF-16 text, hex,
// lower-cased, or split over two lines; and a token made of dot-separated
// parts (a JWT) may come back one part alone. The text is compared on a
// normalised copy (percent escapes, JSON escapes and character references
// decoded, line breaks dropped, ASCII letters lower-cased) against the
// secret's forms, and every stretch of the original that matched is
// replaced.
//
//   Redactor secrets;
//   secrets.add(tokens.access_token);
//   secrets.add(code_verifier);
//   std::string shown = secrets.apply(std::move(reply_text));

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace velumi {

// Several secrets masked together, in one pass over a text. A secret
// shorter than 4 bytes after trimming, line breaks not counted, masks
// nothing (so a placeholder key cannot mangle messages); a part of a dotted
// secret counts on its own from 16 bytes.
class Redactor {
 public:
  Redactor() = default;
  Redactor(std::initializer_list<std::string_view> secrets) {
    for (std::string_view secret : secrets) add(secret);
  }

  void add(std::string_view secret);
  // Every secret of `other` as well.
  void add(const Redactor& other);
  bool empty() const { return needles_.empty(); }

  // `text` with every form of every secret shown as "[REDACTED]".
  std::string apply(std::string text) const;
  // The error with every message of its chain masked.
  Error apply(const Error& error) const;

 private:
  std::vector<std::string> needles_;  // normalised, sorted, unique
};

// `text` with every form of `secret` shown as "[REDACTED]".
std::string redact(std::string text, std::string_view secret);
// The error with `secret` masked in every message of its chain.
Error redact(const Error& error, std::string_view secret);

}  // namespace velumi
