#include "base/text/redaction.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text/ascii.h"
#include "base/text/base64.h"
#include "base/text/unicode_trim.h"
#include "base/text/utf8.h"

namespace velumi {
namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::size_t kMinRedactedSecret = 4;
// A part of a dotted secret (a JWT's header, payload or signature) is
// masked on its own only when it is long enough not to be an ordinary word.
constexpr std::size_t kMinRedactedPart = 16;

// The normalised copy of a text: each byte of `text` came from the bytes
// [from[i], to[i]) of the original.
struct Normalised {
  std::string text;
  std::vector<std::size_t> from;
  std::vector<std::size_t> to;
};

std::optional<unsigned> hex_number(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = text::hex_digit_value(text[at + i]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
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

// A percent escape at `at`, encoded once or more ("%41", "%2541", "%252541"
// all stand for "A"): the byte and the escape's length.
std::optional<std::pair<char, std::size_t>> percent_escape(std::string_view text, std::size_t at) {
  std::size_t digits = at + 1;
  // Each "25" followed by another escape's digits is one more round of encoding.
  while (text.substr(digits, 2) == "25" && hex_number(text, digits + 2, 2)) digits += 2;
  auto byte = hex_number(text, digits, 2);
  if (!byte) return std::nullopt;
  return std::pair{static_cast<char>(*byte), digits + 2 - at};
}

// An HTML character reference at `at` ("&#65;", "&#x41;", "&amp;"): the
// character and the reference's length.
std::optional<std::pair<char32_t, std::size_t>> character_reference(std::string_view text, std::size_t at) {
  static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&sol;", '/'},
      {"&plus;", '+'}, {"&equals;", '='}, {"&period;", '.'}, {"&lowbar;", '_'}, {"&hyphen;", '-'}};
  std::string_view rest = text.substr(at);
  for (const auto& [name, cp] : kNamed)
    if (rest.size() >= name.size() && std::equal(name.begin(), name.end(), rest.begin(),
                                                 [](char a, char b) { return a == text::ascii_lower(b); }))
      return std::pair{cp, name.size()};
  if (!rest.starts_with("&#")) return std::nullopt;
  const bool hex = rest.size() > 2 && (rest[2] == 'x' || rest[2] == 'X');
  std::size_t i = hex ? 3 : 2;
  char32_t cp = 0;
  const std::size_t first = i;
  for (; i < rest.size() && i - first < 8; ++i) {
    const int digit = text::hex_digit_value(rest[i]);
    if (digit < 0 || (!hex && digit > 9)) break;
    cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  if (i == first || cp > 0x10FFFF) return std::nullopt;
  if (i < rest.size() && rest[i] == ';') ++i;
  return std::pair{cp, i};
}

// What an escape or character reference at `at` stands for (as UTF-8), and
// its length; none when there is none there.
std::optional<std::pair<std::string, std::size_t>> decoded_at(std::string_view text, std::size_t at) {
  std::string decoded;
  if (text[at] == '%') {
    if (auto escape = percent_escape(text, at)) return std::pair{std::string(1, escape->first), escape->second};
  } else if (text[at] == '&') {
    if (auto reference = character_reference(text, at)) {
      append_code_point(decoded, reference->first);
      return std::pair{std::move(decoded), reference->second};
    }
  } else if (text[at] == '\\' && at + 1 < text.size()) {
    if (text[at + 1] == 'u') {
      if (auto cp = hex_number(text, at + 2, 4)) {
        append_code_point(decoded, *cp);
        return std::pair{std::move(decoded), std::size_t{6}};
      }
    } else if (char c = json_escape(text[at + 1])) {
      return std::pair{std::string(1, c), std::size_t{2}};
    }
  }
  return std::nullopt;
}

// The text with escapes and character references decoded (when `decode`),
// line breaks dropped and ASCII letters folded.
Normalised normalise(std::string_view text, bool decode = true) {
  Normalised out;
  out.text.reserve(text.size());
  out.from.reserve(text.size());
  out.to.reserve(text.size());
  auto emit = [&](std::string_view decoded, std::size_t begin, std::size_t end) {
    for (char c : decoded) {
      if (c == '\n' || c == '\r') continue;
      out.text.push_back(text::ascii_lower(c));
      out.from.push_back(begin);
      out.to.push_back(end);
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    if (decode) {
      if (auto decoded = decoded_at(text, i)) {
        emit(decoded->first, i, i + decoded->second);
        i += decoded->second;
        continue;
      }
    }
    emit(text.substr(i, 1), i, i + 1);
    ++i;
  }
  return out;
}

// The UTF-16 code units of a UTF-8 text as bytes, in either byte order.
std::string utf16_bytes(std::string_view text, bool big_endian) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&](char16_t u) {
    const char high = static_cast<char>(u >> 8);
    const char low = static_cast<char>(u & 0xFF);
    out.push_back(big_endian ? high : low);
    out.push_back(big_endian ? low : high);
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    if (cp < 0x10000) {
      unit(static_cast<char16_t>(cp));
    } else {
      unit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      unit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The base64 digits that only `bytes` decide, for each of the three
// alignments they can have inside a longer encoded text ("Basic
// base64(user:key)"), in both alphabets.
void add_base64_cores(std::string_view bytes, std::vector<std::string>& out) {
  for (std::size_t lead = 0; lead < 3; ++lead) {
    const std::string padded = std::string(lead, '\0') + std::string(bytes);
    const std::size_t first = (lead * 8 + 5) / 6;      // the first digit free of the lead bytes
    const std::size_t last = (padded.size() * 8) / 6;  // digits made of whole secret bits only
    if (last <= first) continue;
    for (Base64Alphabet alphabet : {Base64Alphabet::standard, Base64Alphabet::url_safe}) {
      std::string core = encode_base64(padded, alphabet, Base64Padding::none).substr(first, last - first);
      for (char& c : core) c = text::ascii_lower(c);
      out.push_back(std::move(core));
    }
  }
}

// The texts to look for in a normalised copy: the secret as a normalised
// text (also undecoded, for a secret that holds what reads as an escape),
// its hex, and the base64 of its bytes and of its UTF-16 text.
void add_forms(std::string_view secret, std::vector<std::string>& out) {
  out.push_back(normalise(secret).text);
  out.push_back(normalise(secret, false).text);
  out.push_back(hex(secret));
  add_base64_cores(secret, out);
  add_base64_cores(utf16_bytes(secret, false), out);
  add_base64_cores(utf16_bytes(secret, true), out);
}

}  // namespace

void Redactor::add(std::string_view secret) {
  secret = trim_unicode_whitespace(secret);
  if (secret.size() < kMinRedactedSecret) return;
  std::vector<std::string> forms;
  add_forms(secret, forms);
  if (secret.find('.') != std::string_view::npos) {
    for (std::size_t start = 0; start <= secret.size();) {
      const std::size_t dot = std::min(secret.find('.', start), secret.size());
      const std::string_view part = secret.substr(start, dot - start);
      if (part.size() >= kMinRedactedPart) add_forms(part, forms);
      start = dot + 1;
    }
  }
  for (std::string& form : forms)
    if (form.size() >= kMinRedactedSecret) needles_.push_back(std::move(form));
  std::ranges::sort(needles_);
  needles_.erase(std::unique(needles_.begin(), needles_.end()), needles_.end());
}

void Redactor::add(const Redactor& other) {
  needles_.insert(needles_.end(), other.needles_.begin(), other.needles_.end());
  std::ranges::sort(needles_);
  needles_.erase(std::unique(needles_.begin(), needles_.end()), needles_.end());
}

std::string Redactor::apply(std::string text) const {
  if (needles_.empty() || text.empty()) return text;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // Decoded, and as it stands: an escape-like run just before a secret
  // (a "%" and two of its digits) must not hide it.
  for (bool decode : {true, false}) {
    const Normalised normalised = normalise(text, decode);
    for (const std::string& needle : needles_) {
      for (std::size_t at = normalised.text.find(needle); at != std::string::npos;
           at = normalised.text.find(needle, at + 1))
        spans.emplace_back(normalised.from[at], normalised.to[at + needle.size() - 1]);
    }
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

Error Redactor::apply(const Error& error) const {
  const auto& chain = error.chain();
  if (chain.empty() || needles_.empty()) return error;
  Error out(apply(chain.front()));
  for (std::size_t i = 1; i < chain.size(); ++i) out = std::move(out).caused_by(apply(chain[i]));
  return out;
}

std::string redact(std::string text, std::string_view secret) {
  Redactor redactor;
  redactor.add(secret);
  return redactor.apply(std::move(text));
}

Error redact(const Error& error, std::string_view secret) {
  Redactor redactor;
  redactor.add(secret);
  return redactor.apply(error);
}

}  // namespace velumi
