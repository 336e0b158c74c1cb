/*
 * Turns template text into a flat list of tokens and decodes the string literals found in them. A
 * template first goes through normalize_template_source, and tokenize then runs one Lexer over the
 * result. The lexer alternates between plain text, where only an opening tag matters, and the
 * inside of a tag, where numbers, names, strings and operators are matched in turn. Token text
 * consists of views into the source, so that buffer must outlive the tokens. String tokens keep
 * their quotes and raw escapes, which decode_string_literal resolves separately from the body
 * between the quotes.
 */
#include "llm/jinja/lexer.h"

#include <unicode/uchar.h>

#include <limits>

#include "base/text/utf8.h"
#include "llm/jinja/template_error.h"
#include "llm/jinja/unicode_text.h"

namespace velumi::llm::jinja {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as name characters, so a UTF-8 letter stays in one piece without being
// decoded. The cast matters because plain char may be signed, which would make such bytes
// negative.
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Returns -1 for a non-digit, so a caller can check both validity and base with `d < 0 || d >=
// base`.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the white-space run (Python's `\s`) starting at `pos`.
std::size_t skip_space(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!unicode::is_python_space(unicode::next_code_point(s, next))) break;
    pos = next;
  }
  return pos;
}

// `text` without trailing white space (Python's `str.rstrip()`).
std::string_view rstrip(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back over UTF-8 continuation bytes to the start of the last character. For a trailing
    // U+00A0 (bytes C2 A0), start moves from A0 to C2 before decoding.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t c = unicode::next_code_point(text, pos);
    // Decoding must land exactly on `end`; otherwise the trailing bytes are not one whole
    // character, and trimming stops there.
    if (pos != end || !unicode::is_python_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

// A run of digits in which single underscores may separate digits.
std::size_t match_digits(std::string_view s, std::size_t pos, bool (*digit)(char)) {
  // Returns npos when no digit stands at `pos`. "1_000" matches in full, while "1__0" and "1_"
  // match just the "1", as an underscore needs a digit on both sides.
  if (pos >= s.size() || !digit(s[pos])) return std::string_view::npos;
  ++pos;
  while (pos < s.size()) {
    if (digit(s[pos])) {
      ++pos;
    } else if (s[pos] == '_' && pos + 1 < s.size() && digit(s[pos + 1])) {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

}  // namespace

// Python's string escapes (the `unicode-escape` codec).
std::string decode_string_literal(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // A backslash that is the last byte has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= body.size()) {
      out.push_back(c);
      continue;
    }
    const char e = body[++i];
    // Reads exactly `digits` hex digits after the escape letter and leaves `i` on the last one,
    // because the outer loop's ++i moves past it.
    auto read_hex = [&](int digits, std::string_view name) -> char32_t {
      char32_t code = 0;
      for (int k = 0; k < digits; ++k) {
        const int d = i + 1 < body.size() ? hex_digit(body[i + 1]) : -1;
        if (d < 0) template_error("truncated {} escape", name);
        code = code * 16 + static_cast<char32_t>(d);
        ++i;
      }
      return code;
    };
    switch (e) {
      // A backslash before a line end joins the two lines: neither character reaches the output.
      case '\n': break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': append_utf8(out, read_hex(2, "\\xXX")); break;
      case 'u': append_utf8(out, read_hex(4, "\\uXXXX")); break;
      case 'U': {
        const char32_t code = read_hex(8, "\\UXXXXXXXX");
        if (code > 0x10FFFF) template_error("illegal Unicode character");
        append_utf8(out, code);
        break;
      }
      case 'N': {
        const std::size_t close = body.find('}', i);
        // `i` is still on the N, so the brace must follow directly. Only once that holds is
        // `close` at least i + 2, which keeps the length below from wrapping.
        if (i + 1 >= body.size() || body[i + 1] != '{' || close == std::string_view::npos)
          template_error("malformed \\N character escape");
        const std::string name(body.substr(i + 2, close - i - 2));
        UErrorCode status = U_ZERO_ERROR;
        const UChar32 code = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
        if (U_FAILURE(status) || code < 0) template_error("unknown Unicode character name");
        append_utf8(out, static_cast<char32_t>(code));
        i = close;
        break;
      }
      default:
        // Takes one to three octal digits. For \101 the code goes 1, then 1*8+0 = 8, then 8*8+1 =
        // 65, the letter A.
        if (e >= '0' && e <= '7') {
          char32_t code = static_cast<char32_t>(e - '0');
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k)
            code = code * 8 + static_cast<char32_t>(body[++i] - '0');
          append_utf8(out, code);
        } else {
          // An unknown escape is not an error: both the backslash and the character stay in the
          // text.
          out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  return out;
}

namespace {

// Scanner for a single pass over one source. Positions move only forward, which line_at relies on,
// and run moves the token list out, so an instance serves for one run.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  std::vector<Token> run() {
    // A rough guess of one token per four bytes, to save reallocations; a wrong guess costs only
    // memory or time.
    tokens_.reserve(src_.size() / 4 + 16);
    while (pos_ < src_.size()) lex_root();
    push(Token::Kind::eof, src_.size(), {});
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void fail_at(std::size_t at, std::string message) {
    throw TemplateFailure{std::move(message), line_at(at)};
  }

  // Counts line ends from where the last call stopped, so all calls together scan the source once.
  // Callers must pass non-decreasing positions: an earlier one would get the line already reached.
  int line_at(std::size_t at) {
    for (; counted_ < at && counted_ < src_.size(); ++counted_)
      if (src_[counted_] == '\n') ++line_;
    return line_;
  }

  // The returned reference lasts only until the next push, which may reallocate the vector. The
  // number code therefore fills in the value at once.
  Token& push(Token::Kind kind, std::size_t at, std::string_view text) {
    Token& token = tokens_.emplace_back();
    token.kind = kind;
    token.line = line_at(at);
    token.text = text;
    return token;
  }

  void push_data(std::size_t at, std::string_view text) {
    if (!text.empty()) push(Token::Kind::data, at, text);
  }

  bool starts_with(std::size_t at, std::string_view prefix) const {
    return src_.substr(at, prefix.size()) == prefix;
  }

  // The end of "\s*raw\s*(-%}\s*|%})" at `at`, or npos.
  std::size_t match_raw_begin(std::size_t at) const {
    std::size_t p = skip_space(src_, at);
    if (!starts_with(p, "raw")) return std::string_view::npos;
    p = skip_space(src_, p + 3);
    if (starts_with(p, "-%}")) return skip_space(src_, p + 3);
    if (starts_with(p, "%}")) return p + 2;
    return std::string_view::npos;
  }

  // Consumes the text up to the next opening tag and then that whole tag, comment or raw section.
  // Each call moves pos_ forward, so the loop in run ends.
  void lex_root() {
    std::size_t tag = pos_;
    while (true) {
      tag = src_.find('{', tag);
      // With no brace left, or a lone one as the last byte, the rest of the source is text.
      if (tag == std::string_view::npos || tag + 1 >= src_.size()) {
        push_data(pos_, src_.substr(pos_));
        pos_ = src_.size();
        return;
      }
      const char k = src_[tag + 1];
      if (k == '{' || k == '%' || k == '#') break;
      ++tag;
    }
    const char kind = src_[tag + 1];
    std::size_t after = tag + 2;
    char sign = 0;
    // Either sign is consumed as part of the opening, but only '-' trims the text before it; '+'
    // has no further effect here.
    if (after < src_.size() && (src_[after] == '-' || src_[after] == '+')) sign = src_[after++];
    std::string_view data = src_.substr(pos_, tag - pos_);
    if (sign == '-') data = rstrip(data);
    push_data(pos_, data);

    if (kind == '%') {
      // Raw has to be recognised before a block_begin token is pushed, since a raw section yields
      // only data and no tag tokens.
      const std::size_t raw_end = match_raw_begin(after);
      if (raw_end != std::string_view::npos) {
        lex_raw(tag, raw_end);
        return;
      }
    }
    if (kind == '#') {
      lex_comment(tag, after);
      return;
    }
    push(kind == '{' ? Token::Kind::variable_begin : Token::Kind::block_begin, tag, src_.substr(tag, after - tag));
    pos_ = after;
    lex_tag(kind == '{');
  }

  // Emits everything between the raw tags as one data token. Any "{%" that does not start a
  // complete endraw tag is part of the content, and the search resumes just behind it.
  void lex_raw(std::size_t begin, std::size_t content) {
    std::size_t search = content;
    while (true) {
      const std::size_t open = src_.find("{%", search);
      // Reported at the opening tag, where the reader can find the mistake, rather than at the end
      // of the source.
      if (open == std::string_view::npos) fail_at(begin, "Missing end of raw directive");
      std::size_t p = open + 2;
      char sign = 0;
      if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) sign = src_[p++];
      p = skip_space(src_, p);
      if (starts_with(p, "endraw")) {
        p = skip_space(src_, p + 6);
        std::size_t end = std::string_view::npos;
        if (starts_with(p, "+%}") || starts_with(p, "%}")) end = p + (src_[p] == '+' ? 3 : 2);
        else if (starts_with(p, "-%}")) end = skip_space(src_, p + 3);
        if (end != std::string_view::npos) {
          std::string_view text = src_.substr(content, open - content);
          // The '-' in the opening of endraw trims the raw content, whereas the one in its closing
          // trims the text that follows.
          if (sign == '-') text = rstrip(text);
          push_data(content, text);
          pos_ = end;
          return;
        }
      }
      search = open + 2;
    }
  }

  void lex_comment(std::size_t begin, std::size_t after) {
    const std::size_t close = src_.find("#}", after);
    if (close == std::string_view::npos) fail_at(begin, "Missing end of comment tag");
    pos_ = close + 2;
    // In "{#-#}" the only minus was already taken as the opening sign, so close equals `after` and
    // the following white space stays.
    if (close > after && src_[close - 1] == '-') pos_ = skip_space(src_, pos_);
  }

  // Reads tokens until the closing mark of this kind of tag. The mark counts only while no bracket
  // is open: in `{{ {'a': {'b': 1}} }}` the first "}}" closes two maps and the second ends the
  // tag.
  void lex_tag(bool variable) {
    balance_.clear();
    while (pos_ < src_.size()) {
      if (balance_.empty()) {
        if (variable) {
          // Has to be tested before the operators, or the '-' would become a minus token and the
          // trimming would be lost.
          if (starts_with(pos_, "-}}")) {
            push(Token::Kind::variable_end, pos_, src_.substr(pos_, 3));
            pos_ = skip_space(src_, pos_ + 3);
            return;
          }
          if (starts_with(pos_, "}}")) {
            push(Token::Kind::variable_end, pos_, src_.substr(pos_, 2));
            pos_ += 2;
            return;
          }
        } else {
          if (starts_with(pos_, "-%}")) {
            push(Token::Kind::block_end, pos_, src_.substr(pos_, 3));
            pos_ = skip_space(src_, pos_ + 3);
            return;
          }
          if (starts_with(pos_, "+%}") || starts_with(pos_, "%}")) {
            const std::size_t length = src_[pos_] == '+' ? 3 : 2;
            push(Token::Kind::block_end, pos_, src_.substr(pos_, length));
            pos_ += length;
            return;
          }
        }
      }
      const std::size_t spaces = skip_space(src_, pos_);
      if (spaces != pos_) {
        pos_ = spaces;
        continue;
      }
      // Each matcher either pushes a token and advances pos_, or returns false with pos_
      // unchanged. An unterminated string is refused by all four and so ends in the error below.
      if (lex_number() || lex_name() || lex_string() || lex_operator()) continue;
      fail_at(pos_, fmt::format("unexpected char '{}' at {}", src_[pos_], pos_));
    }
    // The template ends inside the tag; the parser reports it.
  }

  bool lex_number() {
    const char c = src_[pos_];
    if (!is_digit(c)) return false;
    // A float: digits, then a fraction, an exponent or both; never right
    // after a dot (so `a.0.1` reads as two indices).
    if (pos_ == 0 || src_[pos_ - 1] != '.') {
      std::size_t p = match_digits(src_, pos_, is_digit);
      std::size_t end = std::string_view::npos;
      std::size_t fraction = std::string_view::npos;
      if (p < src_.size() && src_[p] == '.') fraction = match_digits(src_, p + 1, is_digit);
      std::size_t q = fraction != std::string_view::npos ? fraction : p;
      if (q < src_.size() && (src_[q] == 'e' || src_[q] == 'E')) {
        std::size_t r = q + 1;
        if (r < src_.size() && (src_[r] == '+' || src_[r] == '-')) ++r;
        // An exponent without digits leaves `end` at npos, so "1.5e" becomes the float 1.5
        // followed by the name e, and "1e" the integer 1 and that name.
        end = match_digits(src_, r, is_digit);
      }
      if (end == std::string_view::npos) end = fraction;
      if (end != std::string_view::npos) {
        // strtod knows no underscores and needs a terminated string, hence the cleaned copy:
        // "1_0.5" is converted as "10.5".
        std::string digits;
        for (char d : src_.substr(pos_, end - pos_))
          if (d != '_') digits.push_back(d);
        Token& token = push(Token::Kind::floating, pos_, src_.substr(pos_, end - pos_));
        token.float_value = std::strtod(digits.c_str(), nullptr);
        pos_ = end;
        return true;
      }
    }
    // An integer: binary, octal, hexadecimal or decimal (no leading zero
    // except in a run of zeros).
    int base = 10;
    std::size_t digits_at = pos_;
    if (c == '0' && pos_ + 1 < src_.size()) {
      const char x = src_[pos_ + 1];
      if (x == 'b' || x == 'B') base = 2;
      if (x == 'o' || x == 'O') base = 8;
      if (x == 'x' || x == 'X') base = 16;
    }
    std::size_t end;
    if (base != 10) {
      // The prefix, then digits each optionally after one underscore.
      std::size_t p = pos_ + 2;
      std::size_t start = p;
      while (p < src_.size()) {
        // Permits one underscore before each digit, even right after the prefix, so "0x_FF" is
        // 255. A digit outside the base ends the token: "0b102" gives 2 and then a separate
        // integer 2.
        std::size_t q = p + (src_[p] == '_' ? 1 : 0);
        const int d = q < src_.size() ? hex_digit(src_[q]) : -1;
        if (d < 0 || d >= base) break;
        p = q + 1;
      }
      if (p == start) base = 10;  // "0x" alone: the integer 0, then a name
      end = p;
      digits_at = pos_ + 2;
    }
    if (base == 10) {
      // A leading zero takes only further zeros, so "007" splits into the integers 0 and 7.
      if (c == '0') {
        end = pos_ + 1;
        while (end < src_.size() && (src_[end] == '0' || (src_[end] == '_' && end + 1 < src_.size() && src_[end + 1] == '0')))
          end += src_[end] == '_' ? 2 : 1;
      } else {
        end = match_digits(src_, pos_, is_digit);
      }
      digits_at = pos_;
    }
    std::uint64_t value = 0;
    for (char d : src_.substr(digits_at, end - digits_at)) {
      if (d == '_') continue;
      const auto digit = static_cast<std::uint64_t>(hex_digit(d));
      // Checks before multiplying, so the product cannot overflow. After 922337203685477580 a
      // final 7 passes, as (max - 7) / 10 is that same number; a final 8 gives one less and fails.
      // A minus sign is a separate token and does not widen the range.
      if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / base)
        fail_at(pos_, "integer literal is too large");
      value = value * base + digit;
    }
    Token& token = push(Token::Kind::integer, pos_, src_.substr(pos_, end - pos_));
    token.integer_value = static_cast<std::int64_t>(value);
    pos_ = end;
    return true;
  }

  // Keywords get no kind of their own; they come out as names too.
  bool lex_name() {
    if (!is_name_start(src_[pos_])) return false;
    std::size_t end = pos_ + 1;
    while (end < src_.size() && is_name_char(src_[end])) ++end;
    push(Token::Kind::name, pos_, src_.substr(pos_, end - pos_));
    pos_ = end;
    return true;
  }

  bool lex_string() {
    const char quote = src_[pos_];
    if (quote != '\'' && quote != '"') return false;
    // The scan steps over a backslash and the byte after it together, so an escaped quote does not
    // end the string. That step may pass the end of the source, which the >= test below covers.
    std::size_t p = pos_ + 1;
    while (p < src_.size() && src_[p] != quote) p += src_[p] == '\\' ? 2 : 1;
    if (p >= src_.size()) return false;  // unterminated: an unexpected char
    push(Token::Kind::string, pos_, src_.substr(pos_, p + 1 - pos_));
    pos_ = p + 1;
    return true;
  }

  bool lex_operator() {
    // Tried before the single characters, or "//" would come out as two divisions. A lone "!" is
    // in neither set and ends up as an unexpected char.
    static constexpr std::string_view pairs[] = {"//", "**", "==", "!=", ">=", "<="};
    for (std::string_view op : pairs) {
      if (starts_with(pos_, op)) {
        push(Token::Kind::op, pos_, src_.substr(pos_, 2));
        pos_ += 2;
        return true;
      }
    }
    const char c = src_[pos_];
    if (std::string_view("+-/*%~[](){}><=.:|,;").find(c) == std::string_view::npos) return false;
    if (c == '(' || c == '[' || c == '{') {
      // Stores the closer that is expected, so the check on a closing bracket is a plain
      // comparison with the top of the stack.
      balance_.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
    } else if (c == ')' || c == ']' || c == '}') {
      if (balance_.empty()) fail_at(pos_, fmt::format("unexpected '{}'", c));
      if (balance_.back() != c) fail_at(pos_, fmt::format("unexpected '{}', expected '{}'", c, balance_.back()));
      balance_.pop_back();
    }
    push(Token::Kind::op, pos_, src_.substr(pos_, 1));
    ++pos_;
    return true;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  // How far line ends have been counted; line_ is the line number at this position.
  std::size_t counted_ = 0;
  int line_ = 1;
  std::vector<char> balance_;
  std::vector<Token> tokens_;
};

}  // namespace

std::string normalize_template_source(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    // Replaces "\r\n" and a lone "\r" alike with one "\n". "a\r\n" becomes "a\n" and, after the
    // final step, "a".
    if (source[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out.push_back(source[i]);
    }
  }
  // Drops a single line end only, so a template ending in a blank line keeps one.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<Token> tokenize(std::string_view normalized_source) { return Lexer(normalized_source).run(); }

}  // namespace velumi::llm::jinja
