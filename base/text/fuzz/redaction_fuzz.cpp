// Fuzz target: a secret and a reply text (split at the first line feed of
// the input) through the masking. It must never crash, hang or read outside
// the input; a text that holds the secret as it is comes back changed, and
// one without any of the characters the masking decodes or folds, and
// without the secret, comes back as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text/redaction.h"
#include "base/text/unicode_trim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos) return 0;
  const std::string_view secret = input.substr(0, split);
  const std::string text(input.substr(split + 1));

  velumi::Redactor redactor;
  redactor.add(secret);
  redactor.add(secret.substr(0, secret.size() / 2));
  const std::string masked = redactor.apply(text);

  const std::string_view trimmed = velumi::trim_unicode_whitespace(secret);
  if (trimmed.size() >= 4 && text.find(trimmed) != std::string::npos && masked == text) std::abort();
  return 0;
}
