#pragma once
// SecretText: an owned, immutable text for API keys and tokens. Its bytes are
// overwritten with zeros before the memory is released, whether the value is
// dropped, moved from or replaced. It has no formatter on purpose, so a secret
// cannot slip into a log line or an error message by accident; read it with
// `view()` only where the key itself is needed (the credential store, the
// provider request).

#include <string>
#include <string_view>

namespace velumi::runtime {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  // Takes the buffer of `text` and wipes whatever the moved-from string kept
  // (short strings live inside the string object itself).
  explicit SecretText(std::string&& text);
  SecretText(const SecretText& other) : text_(other.text_) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe(text_); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }
  friend bool operator==(const SecretText& a, std::string_view b) { return a.text_ == b; }

  // Overwrites every byte the string owns (up to its capacity) with zeros and
  // leaves it empty.
  static void wipe(std::string& text) noexcept;

 private:
  std::string text_;
};

}  // namespace velumi::runtime
