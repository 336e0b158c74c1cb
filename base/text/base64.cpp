/*
 * Converts between bytes and base64 text through a small bit accumulator: encoding takes in 8 bits
 * and gives out 6, decoding the reverse. `held` counts the bits not yet written; older ones stay
 * above them in `bits`, where the output masks ignore them until they shift off the top. The
 * decoding tables are built at compile time from the alphabets the encoder uses, so both
 * directions agree.
 */
#include "base/text/base64.h"

#include <array>
#include <cstdint>

namespace velumi {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each byte in the alphabet; 0xFF for a byte outside it.
constexpr std::array<std::uint8_t, 256> decoding_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xFF);
  // Values run from 0 to 63, so 0xFF can't be mistaken for a digit.
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto kStandardTable = decoding_table(kStandard);
constexpr auto kUrlSafeTable = decoding_table(kUrlSafe);

}  // namespace

std::string encode_base64(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view digits = alphabet == Base64Alphabet::url_safe ? kUrlSafe : kStandard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(digits[(bits >> held) & 0x3F]);
    }
  }
  // The 2 or 4 bits left over are filled with zeros on the right: the byte "M" gives "T", then 01
  // becomes 010000, "Q".
  if (held > 0) out.push_back(digits[(bits << (6 - held)) & 0x3F]);
  if (padding == Base64Padding::required)
    while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::optional<std::string> decode_base64(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  if (padding == Base64Padding::required) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Strips two at most; a third "=" stays and fails the table lookup.
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // A lone character in the last group carries only 6 bits: no byte.
  if (text.size() % 4 == 1) return std::nullopt;
  const auto& table = alphabet == Base64Alphabet::url_safe ? kUrlSafeTable : kStandardTable;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : text) {
    const std::uint8_t value = table[c];
    if (value == 0xFF) return std::nullopt;  // also a "=" before the end
    bits = (bits << 6) | value;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // Leftover bits must be zero: "TQ" decodes to "M", while "TR" would give the same byte and is
  // refused.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace velumi
