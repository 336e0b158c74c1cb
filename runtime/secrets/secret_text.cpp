#include "runtime/secrets/secret_text.h"

#include <string.h>

namespace velumi::runtime {

void SecretText::wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates, and makes every owned byte
  // part of the value, so the wipe touches nothing the string does not own.
  text.resize(text.capacity());
  explicit_bzero(text.data(), text.size());
  text.clear();
}

SecretText::SecretText(std::string&& text) : text_(std::move(text)) { wipe(text); }

// A moved short string leaves its bytes in the source object's own buffer;
// the wipe clears them (and is a no-op for a long string, whose buffer moved).
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) {
    wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

}  // namespace velumi::runtime
