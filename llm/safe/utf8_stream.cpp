#include "llm/safe/utf8_stream.h"

#include "base/text/utf8.h"

namespace velumi::llm {

namespace {

// Bytes a sequence starting with `lead` needs; 0 for a byte no sequence starts with.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `tail` (shorter than the sequence it starts) can still become a
// well-formed sequence with more bytes.
bool may_complete(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  for (std::size_t k = 1; k < tail.size(); ++k) {
    const auto b = static_cast<unsigned char>(tail[k]);
    if ((b & 0xC0) != 0x80) return false;
    if (k == 1) {
      if (lead == 0xE0 && b < 0xA0) return false;  // overlong
      if (lead == 0xED && b > 0x9F) return false;  // surrogate
      if (lead == 0xF0 && b < 0x90) return false;  // overlong
      if (lead == 0xF4 && b > 0x8F) return false;  // above U+10FFFF
    }
  }
  return true;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string Utf8StreamDecoder::decode(std::string_view bytes, bool last) {
  // The common case: nothing waiting and whole characters only.
  if (pending_.empty() && is_valid_utf8(bytes)) return std::string(bytes);
  pending_.append(bytes);
  std::string out;
  out.reserve(pending_.size());
  std::size_t i = 0;
  while (i < pending_.size()) {
    char32_t code;
    const std::size_t length = utf8_sequence_at(pending_, i, code);
    if (length > 0) {
      out.append(pending_, i, length);
      i += length;
      continue;
    }
    const std::size_t need = sequence_length(static_cast<unsigned char>(pending_[i]));
    const std::string_view rest = std::string_view(pending_).substr(i);
    if (need > rest.size() && may_complete(rest) && !last) break;  // wait for the rest
    out.append(kReplacement);
    ++i;
    // Continuation bytes of a broken sequence each read as one U+FFFD too.
  }
  pending_.erase(0, i);
  return out;
}

}  // namespace velumi::llm
