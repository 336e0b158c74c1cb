#pragma once
// A streaming UTF-8 decoder for token texts: bytes arrive a token at a
// time, a character split across two tokens comes out whole with the
// second, and bytes that can never form a character come out as U+FFFD.

#include <string>
#include <string_view>

namespace velumi::llm {

class Utf8StreamDecoder {
 public:
  // The complete characters of `pending + bytes`; an incomplete trailing
  // sequence waits for the next call. With `last`, a trailing incomplete
  // sequence is flushed as U+FFFD.
  std::string decode(std::string_view bytes, bool last = false);
  // Most bytes `decode` can return for `n` input bytes (U+FFFD is 3 bytes).
  std::size_t max_output_length(std::size_t n) const { return (pending_.size() + n) * 3; }
  bool has_pending() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

}  // namespace velumi::llm
