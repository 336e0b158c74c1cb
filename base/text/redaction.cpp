#include "base/text/redaction.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/text/base64.h"
#include "base/text/unicode_trim.h"

namespace velumi {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::size_t kMinRedactedSecret = 4;

// The normalised copy of a text: each byte of `text` came from the bytes
// [from[i], to[i]) of the original.
struct Normalised {
  std::string text;
  std::vector<std::size_t> from;
  std::vector<std::size_t> to;
};

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

std::optional<unsigned> hex_number(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    auto digit = hex_value(text[at + i]);
    if (!digit) return std::nullopt;
    value = value * 16 + *digit;
  }
  return value;
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void append_code_point(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char json_escape(char c) {
  switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'b': return '\b';
    case 'f': return '\f';
    case '"': case '\\': case '/': return c;
    default: return 0;
  }
}

Normalised normalise(std::string_view text) {
  Normalised out;
  out.text.reserve(text.size());
  out.from.reserve(text.size());
  out.to.reserve(text.size());
  auto emit = [&](std::string_view decoded, std::size_t begin, std::size_t end) {
    for (char c : decoded) {
      if (c == '\n' || c == '\r') continue;
      out.text.push_back(fold(c));
      out.from.push_back(begin);
      out.to.push_back(end);
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '%') {
      if (auto byte = hex_number(text, i + 1, 2)) {
        const char c = static_cast<char>(*byte);
        emit({&c, 1}, i, i + 3);
        i += 3;
        continue;
      }
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == 'u') {
        if (auto cp = hex_number(text, i + 2, 4)) {
          std::string decoded;
          append_code_point(decoded, *cp);
          emit(decoded, i, i + 6);
          i += 6;
          continue;
        }
      } else if (char c = json_escape(text[i + 1])) {
        emit({&c, 1}, i, i + 2);
        i += 2;
        continue;
      }
    }
    emit(text.substr(i, 1), i, i + 1);
    ++i;
  }
  return out;
}

std::string base64(std::string_view bytes, bool url_safe) {
  return encode_base64(bytes, url_safe ? Base64Alphabet::url_safe : Base64Alphabet::standard, Base64Padding::none);
}

// The texts to look for in a normalised copy: the key as a normalised
// text, and the base64 digits that only the key's own bytes decide, for
// each of the three alignments the key can have inside a longer encoded
// text ("Basic base64(user:key)").
std::vector<std::string> needles(std::string_view secret) {
  std::vector<std::string> out;
  out.push_back(normalise(secret).text);
  for (std::size_t lead = 0; lead < 3; ++lead) {
    const std::string padded = std::string(lead, '\0') + std::string(secret);
    const std::size_t first = (lead * 8 + 5) / 6;              // the first digit free of the lead bytes
    const std::size_t last = (padded.size() * 8) / 6;          // digits made of whole key bits only
    if (last <= first) continue;
    for (bool url_safe : {false, true}) {
      std::string core = base64(padded, url_safe).substr(first, last - first);
      for (char& c : core) c = fold(c);
      out.push_back(std::move(core));
    }
  }
  std::erase_if(out, [](const std::string& n) { return n.size() < kMinRedactedSecret; });
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::string redact(std::string text, std::string_view secret) {
  secret = trim_unicode_whitespace(secret);
  if (secret.size() < kMinRedactedSecret) return text;
  const Normalised normalised = normalise(text);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::string& needle : needles(secret)) {
    for (std::size_t at = normalised.text.find(needle); at != std::string::npos;
         at = normalised.text.find(needle, at + 1))
      spans.emplace_back(normalised.from[at], normalised.to[at + needle.size() - 1]);
  }
  if (spans.empty()) return text;
  std::ranges::sort(spans);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [begin, end] = spans[i];
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    out.append(text, copied, begin - copied);
    out.append(kRedacted);
    copied = end;
  }
  out.append(text, copied);
  return out;
}

Error redact(const Error& error, std::string_view secret) {
  const auto& chain = error.chain();
  if (chain.empty()) return error;
  Error out(redact(chain.front(), secret));
  for (std::size_t i = 1; i < chain.size(); ++i) out = std::move(out).caused_by(redact(chain[i], secret));
  return out;
}

}  // namespace velumi
