/*
 * Reads a TOML text into a tree of tables by recursive descent over a byte position. run checks
 * the UTF-8 first, then handles one header or key/value pair per line, with current naming the
 * table that pairs go into. Each table's origin records how it came to be, and the checks for
 * redefinition and extension rest on it. Errors are thrown as Failure from any depth, and parse
 * turns them into its result. A level is passed down with keys and values to bound the nesting and
 * thereby the recursion.
 */
#include "base/toml/parser.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include "base/text/utf8.h"
#include "base/toml/bare_key.h"

namespace velumi::toml {

namespace {

// Thrown inside the parser only; `parse` turns it into its result.
struct Failure {
  ParseError error;
};

// One part of a dotted key. The name is unquoted and unescaped, while the span covers the source
// text with its quotes.
struct KeyPart {
  std::string name;
  Span span;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Control characters other than tab may not appear in comments or strings.
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Joins the names for messages only: a part that itself holds a dot is not quoted, so the result
// cannot be split again.
std::string dotted(const std::vector<KeyPart>& path) {
  std::string out;
  for (const auto& part : path) {
    if (!out.empty()) out += '.';
    out += part.name;
  }
  return out;
}

class Parser {
 public:
  // The parser keeps only a view, so the text must outlive it; the tree that run returns owns
  // copies of its strings.
  explicit Parser(std::string_view text) : text_(text) { root_.origin = Table::Origin::Root; }

  // Call once per parser, since the tree is moved out at the end.
  Table run() {
    // Checked up front, so that the string and comment readers need to look only for control
    // characters and delimiters.
    if (std::size_t bad = first_invalid_utf8(text_); bad != std::string_view::npos)
      fail_at(bad, bad + 1, "invalid UTF-8");
    // A byte-order mark may open the document (an editor may save one);
    // positions stay offsets into the whole text.
    pos_ = byte_order_mark_length(text_);
    // Points into the tree. Pairs insert only into this table or below it, and a header walks
    // again from the root and replaces the pointer, so no insertion moves the table while it is in
    // use.
    Table* current = &root_;
    std::size_t current_level = 0;
    while (true) {
      skip_blank();
      if (at_end()) break;
      char c = peek();
      if (c == '#') {
        skip_comment();
      } else if (c == '\n' || c == '\r') {
        expect_newline();
        // The break is already consumed; end_of_line would demand a second one and refuse a key on
        // the next line.
        continue;
      } else if (c == '[') {
        std::tie(current, current_level) = parse_header();
      } else {
        parse_key_value(*current, current_level);
      }
      end_of_line();
    }
    return std::move(root_);
  }

 private:
  // --- reading characters ---------------------------------------------------

  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end this yields a NUL, so comparisons with a delimiter fail there without a bounds
  // check. A NUL can also stand in the text, so only at_end tells the two apart.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  [[noreturn]] void fail_at(std::size_t begin, std::size_t end, std::string message) const {
    // value_key_ goes along so that render can tell whose value was being read.
    throw Failure{ParseError{std::move(message), Span{begin, end}, value_key_}};
  }
  [[noreturn]] void fail_here(std::string message) const {
    // At the end of input this range reaches one past the text; render clamps it.
    fail_at(pos_, pos_ + 1, std::move(message));
  }
  [[noreturn]] void unexpected(std::string_view what) const {
    // The same expectation reads differently at the end of input, where there is no character to
    // call invalid.
    if (at_end()) fail_here(fmt::format("unexpected end of input, expected {}", what));
    fail_here(fmt::format("invalid {}", what));
  }

  // Levels count the parts of keys and the arrays and inline tables around
  // a value; the root table is level 0, and a key shares its level with the
  // array or inline table it holds.
  void check_level(std::size_t level, Span where) const {
    // Must run before descending, since parse_array and parse_inline_table recurse once per level.
    // In `a.b = [[1]]` the keys are at levels 1 and 2, the outer array at 2 and the inner one at
    // 3.
    if (level > kMaxNesting) fail_at(where.begin, where.end, fmt::format("nesting exceeds {} levels", kMaxNesting));
  }

  void skip_blank() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  void skip_comment() {
    ++pos_;  // '#'
    while (!at_end() && peek() != '\n') {
      // The line break is left for the caller. A carriage return without a line feed is not a
      // break and fails as a control character.
      if (peek() == '\r' && peek(1) == '\n') break;
      if (is_forbidden_control(static_cast<unsigned char>(peek()))) fail_here("invalid comment character");
      ++pos_;
    }
  }

  void expect_newline() {
    if (peek() == '\n') {
      ++pos_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
    } else {
      fail_here("expected newline");
    }
  }

  // After a header or key/value: blanks, an optional comment, then a line
  // break or the end.
  void end_of_line() {
    skip_blank();
    // skip_comment stops before the break or at the end, so the checks below see the same cases
    // with or without a comment.
    if (!at_end() && peek() == '#') skip_comment();
    if (at_end()) return;
    if (peek() != '\n' && peek() != '\r') fail_here("expected newline, `#`");
    expect_newline();
  }

  // Blanks, line breaks and comments, as allowed inside arrays and (since
  // TOML 1.1) inline tables.
  void skip_blank_lines() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t') ++pos_;
      else if (c == '\n' || c == '\r') expect_newline();
      else if (c == '#') skip_comment();
      else break;
    }
  }

  // --- keys ------------------------------------------------------------------

  KeyPart parse_simple_key() {
    std::size_t begin = pos_;
    char c = peek();
    if (c == '"') {
      // Tested first, since parse_basic_string would read the first two quotes as an empty key and
      // leave the third behind.
      if (starts_with("\"\"\"")) fail_here("multi-line strings are not allowed as keys");
      std::string name = parse_basic_string();
      return {std::move(name), Span{begin, pos_}};
    }
    if (c == '\'') {
      if (starts_with("'''")) fail_here("multi-line strings are not allowed as keys");
      std::string name = parse_literal_string();
      return {std::move(name), Span{begin, pos_}};
    }
    while (!at_end() && is_bare_key_char(peek())) ++pos_;
    // A bare part needs at least one character, whereas a quoted part may be empty.
    if (pos_ == begin) unexpected("key");
    return {std::string(text_.substr(begin, pos_ - begin)), Span{begin, pos_}};
  }

  // A key whose first part sits one level below `level`.
  std::vector<KeyPart> parse_key(std::size_t level) {
    std::vector<KeyPart> parts;
    parts.push_back(parse_simple_key());
    while (true) {
      // Each part is checked as soon as it is read, so an overlong dotted key stops early. `3.14 =
      // 1` has two parts, "3" and "14".
      check_level(level + parts.size(), parts.back().span);
      std::size_t save = pos_;
      skip_blank();
      if (peek() != '.') {
        // Blanks around a dot belong to the key; blanks after the last part are handed back to the
        // caller.
        pos_ = save;
        break;
      }
      ++pos_;
      skip_blank();
      parts.push_back(parse_simple_key());
    }
    return parts;
  }

  // --- tables ------------------------------------------------------------------

  // The table a header opens, and its level.
  std::pair<Table*, std::size_t> parse_header() {
    std::size_t begin = pos_;
    // The two brackets must touch: in `[ [a]]` the second one is read as a key and refused.
    bool array = starts_with("[[");
    pos_ += array ? 2 : 1;
    skip_blank();
    std::vector<KeyPart> path = parse_key(0);
    skip_blank();
    if (array) {
      if (!starts_with("]]")) unexpected("table header, expected `]]`");
      pos_ += 2;
    } else {
      if (peek() != ']') unexpected("table header, expected `]`");
      ++pos_;
    }
    Span header{begin, pos_};

    Table* table = &root_;
    // Walks all parts but the last; the last one is created or checked below under stricter rules.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) table = &descend_for_header(*table, path, i);

    const KeyPart& last = path.back();
    Value* existing = table->find(last.name);
    if (array) {
      // Each `[[name]]` adds a fresh table, so the same key may appear once in every entry.
      Value entry{Table{}, header};
      entry.as_table()->origin = Table::Origin::ArrayEntry;
      if (existing == nullptr) {
        Value list{Array{}, header};
        // Marks a list that headers may extend. An array written as a value lacks the mark, so `a
        // = []` followed by `[[a]]` is refused.
        list.array_of_tables = true;
        list.as_array()->push_back(std::move(entry));
        existing = &table->insert(last.name, last.span, std::move(list));
      } else if (existing->array_of_tables) {
        existing->as_array()->push_back(std::move(entry));
      } else {
        fail_at(begin, pos_, redefinition(*existing, path));
      }
      // The pointer holds until another entry is pushed, which only a later header does.
      return {existing->as_array()->back().as_table(), path.size()};
    }
    if (existing == nullptr) {
      Value value{Table{}, header};
      value.as_table()->origin = Table::Origin::Header;
      return {table->insert(last.name, last.span, std::move(value)).as_table(), path.size()};
    }
    Table* defined = existing->as_table();
    // Only a table that exists merely because a longer header passed through it may still be
    // opened. `[a.b]` then `[a]` is fine; a second `[a]` finds origin Header and fails.
    if (defined == nullptr || defined->origin != Table::Origin::Implicit) fail_at(begin, pos_, redefinition(*existing, path));
    defined->origin = Table::Origin::Header;
    // Until now the span pointed at the key part in the longer header.
    existing->span = header;
    return {defined, path.size()};
  }

  static std::string redefinition(const Value& existing, const std::vector<KeyPart>& path) {
    // A plain value in the way is a duplicate key; a table or an array of tables counts as a table
    // defined twice.
    if (existing.as_table() == nullptr && !existing.array_of_tables) return "duplicate key";
    return fmt::format("table `{}` defined twice", dotted(path));
  }

  // Steps through `path[i]` on the way to a header's table, creating it when
  // missing; the last entry of an array of tables stands for the array.
  Table& descend_for_header(Table& table, const std::vector<KeyPart>& path, std::size_t i) {
    const KeyPart& part = path[i];
    Value* value = table.find(part.name);
    if (value == nullptr) {
      Value implicit{Table{}, part.span};
      implicit.as_table()->origin = Table::Origin::Implicit;
      return *table.insert(part.name, part.span, std::move(implicit)).as_table();
    }
    // Tables made by dotted keys may be passed through here, though parse_header refuses to open
    // them: after `[a]` with `b.c = 1`, `[a.b.d]` works and `[a.b]` does not.
    if (Table* inner = value->as_table(); inner != nullptr && inner->origin != Table::Origin::Inline) return *inner;
    // back() is valid because parse_header creates such a list with its first entry. After two
    // `[[a]]`, `[a.b]` belongs to the second.
    if (value->array_of_tables) return *value->as_array()->back().as_table();
    fail_at(part.span.begin, part.span.end, fmt::format("cannot extend `{}`: it is not a table", dotted(path)));
  }

  // --- key/value pairs -----------------------------------------------------------

  // A key/value pair in `table`, which sits at `level`.
  void parse_key_value(Table& table, std::size_t level) {
    std::vector<KeyPart> key = parse_key(level);
    skip_blank();
    if (peek() != '=') unexpected("key-value pair, expected `=`");
    ++pos_;
    skip_blank();
    Table* target = &table;
    for (std::size_t i = 0; i + 1 < key.size(); ++i) {
      const KeyPart& part = key[i];
      Value* value = target->find(part.name);
      if (value == nullptr) {
        Value dotted_table{Table{}, part.span};
        // This origin lets `a.c = 2` join the table that `a.b = 1` made.
        dotted_table.as_table()->origin = Table::Origin::Dotted;
        target = target->insert(part.name, part.span, std::move(dotted_table)).as_table();
        continue;
      }
      Table* inner = value->as_table();
      // Dotted keys may only extend tables that dotted keys made.
      if (inner == nullptr || inner->origin != Table::Origin::Dotted) fail_at(part.span.begin, part.span.end, "duplicate key");
      target = inner;
    }
    const KeyPart& last = key.back();
    // Checked before the value is read, so a repeated key is reported even if its value is
    // malformed.
    if (target->find(last.name) != nullptr) fail_at(last.span.begin, last.span.end, "duplicate key");
    // Saved and put back because inline tables nest: in `x = { k = 1, ...` the name goes from x to
    // k and back to x. A throw skips the restoring, which does no harm as the parser is then
    // discarded.
    std::string outer_key = std::exchange(value_key_, last.name);
    // The value is built apart from the tree, so target stays valid meanwhile.
    Value value = parse_value(level + key.size());
    value_key_ = std::move(outer_key);
    target->insert(last.name, last.span, std::move(value));
  }

  // --- values ------------------------------------------------------------------

  Value parse_value(std::size_t level) {
    std::size_t begin = pos_;
    char c = peek();
    if (c == '"') {
      // An empty string has only two quotes, so three always open the multi-line form.
      std::string s = starts_with("\"\"\"") ? parse_multiline_basic_string() : parse_basic_string();
      return Value{std::move(s), Span{begin, pos_}};
    }
    if (c == '\'') {
      std::string s = starts_with("'''") ? parse_multiline_literal_string() : parse_literal_string();
      return Value{std::move(s), Span{begin, pos_}};
    }
    if (c == '[') return parse_array(level);
    if (c == '{') return parse_inline_table(level);
    // The next character must end the word; `truely` falls through to the error at the bottom.
    if (starts_with("true") && !is_bare_key_char(peek(4))) {
      pos_ += 4;
      return Value{true, Span{begin, pos_}};
    }
    if (starts_with("false") && !is_bare_key_char(peek(5))) {
      pos_ += 5;
      return Value{false, Span{begin, pos_}};
    }
    // Must come before the number test, which also accepts a leading digit.
    if (is_digit(c) && looks_like_date_time()) return parse_date_time();
    if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return parse_number();
    unexpected("value");
  }

  // --- strings -------------------------------------------------------------

  std::string parse_basic_string() {
    std::size_t begin = pos_;
    ++pos_;  // '"'
    std::string out;
    while (true) {
      // The range runs from the opening quote to where the line ends, so the carets cover the
      // unclosed string.
      if (at_end() || peek() == '\n' || peek() == '\r') fail_at(begin, pos_, "invalid basic string, expected `\"`");
      char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        parse_escape(out);
        continue;
      }
      if (is_forbidden_control(static_cast<unsigned char>(c))) fail_here("invalid basic string");
      out.push_back(c);
      ++pos_;
    }
  }

  std::string parse_multiline_basic_string() {
    std::size_t begin = pos_;
    pos_ += 3;
    // A line break right after the opening quotes is not part of the text.
    if (peek() == '\n') ++pos_;
    else if (peek() == '\r' && peek(1) == '\n') pos_ += 2;
    std::string out;
    while (true) {
      if (at_end()) fail_at(begin, pos_, "invalid multiline basic string, expected `\"\"\"`");
      char c = peek();
      if (starts_with("\"\"\"")) {
        // Up to two quotes right before the closing delimiter belong to the text.
        std::size_t run = 0;
        while (peek(run) == '"') ++run;
        // Five quotes are two of text plus three that close, so a sixth has no reading. The run is
        // counted whole: `"""a"""""` yields `a""`.
        if (run > 5) fail_here("invalid multiline basic string");
        out.append(run - 3, '"');
        pos_ += run;
        return out;
      }
      if (c == '\\') {
        // A line-ending backslash trims the break and the blanks after it.
        std::size_t look = pos_ + 1;
        while (look < text_.size() && (text_[look] == ' ' || text_[look] == '\t')) ++look;
        // Blanks may stand between the backslash and the break. If no break follows them, the
        // backslash must start an ordinary escape.
        if (look < text_.size() && (text_[look] == '\n' || (text_[look] == '\r' && look + 1 < text_.size() && text_[look + 1] == '\n'))) {
          pos_ = look;
          while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || (peek() == '\r' && peek(1) == '\n')))
            pos_ += peek() == '\r' ? 2 : 1;
          continue;
        }
        parse_escape(out);
        continue;
      }
      if (c == '\r' && peek(1) == '\n') {
        // Line breaks in the text become a single line feed, whatever the source uses.
        out.push_back('\n');
        pos_ += 2;
        continue;
      }
      if (c != '\n' && is_forbidden_control(static_cast<unsigned char>(c))) fail_here("invalid multiline basic string");
      out.push_back(c);
      ++pos_;
    }
  }

  void parse_escape(std::string& out) {
    // Kept at the backslash, so an error marks the whole escape.
    std::size_t begin = pos_;
    ++pos_;  // '\'
    char c = peek();
    auto hex = [&](int digits) {
      std::uint32_t code = 0;
      for (int k = 0; k < digits; ++k) {
        char h = peek();
        if (!is_hex_digit(h)) fail_at(begin, pos_ + 1, "invalid unicode escape");
        // OR with 0x20 turns a letter to lower case: 'F' becomes 'f', giving 15. Eight digits
        // still fit 32 bits.
        code = code * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        ++pos_;
      }
      // Surrogates and values above 0x10FFFF have no UTF-8 form and may not reach append_utf8.
      if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        fail_at(begin, pos_, fmt::format("invalid unicode {} code point", code > 0x10FFFF ? "scalar" : "surrogate"));
      append_utf8(out, code);
    };
    ++pos_;
    switch (c) {
      case 'b': out.push_back('\b'); return;
      case 't': out.push_back('\t'); return;
      case 'n': out.push_back('\n'); return;
      case 'f': out.push_back('\f'); return;
      case 'r': out.push_back('\r'); return;
      case 'e': out.push_back('\x1B'); return;
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      // Two digits name a code point, not a raw byte: \xE9 is stored as the two bytes C3 A9.
      case 'x': hex(2); return;
      case 'u': hex(4); return;
      case 'U': hex(8); return;
      default:
        // The range is cut at the end of the text, where a lone backslash has no second character.
        fail_at(begin, std::min(begin + 2, text_.size()),
                "invalid escape sequence\nexpected `b`, `f`, `n`, `r`, `t`, `e`, `x`, `u`, `U`, `\\`, `\"`");
    }
  }

  std::string parse_literal_string() {
    std::size_t begin = pos_;
    ++pos_;
    std::size_t start = pos_;
    while (true) {
      if (at_end() || peek() == '\n' || peek() == '\r') fail_at(begin, pos_, "invalid literal string, expected `'`");
      char c = peek();
      if (c == '\'') break;
      if (is_forbidden_control(static_cast<unsigned char>(c))) fail_here("invalid literal string");
      ++pos_;
    }
    // There are no escapes here, so the text is copied as it stands.
    std::string out(text_.substr(start, pos_ - start));
    ++pos_;
    return out;
  }

  std::string parse_multiline_literal_string() {
    std::size_t begin = pos_;
    pos_ += 3;
    if (peek() == '\n') ++pos_;
    else if (peek() == '\r' && peek(1) == '\n') pos_ += 2;
    std::string out;
    while (true) {
      if (at_end()) fail_at(begin, pos_, "invalid multiline literal string, expected `'''`");
      char c = peek();
      // One or two quotes inside the text fail this test and are copied as ordinary characters.
      if (starts_with("'''")) {
        std::size_t run = 0;
        while (peek(run) == '\'') ++run;
        if (run > 5) fail_here("invalid multiline literal string");
        out.append(run - 3, '\'');
        pos_ += run;
        return out;
      }
      if (c == '\r' && peek(1) == '\n') {
        out.push_back('\n');
        pos_ += 2;
        continue;
      }
      if (c != '\n' && is_forbidden_control(static_cast<unsigned char>(c))) fail_here("invalid multiline literal string");
      out.push_back(c);
      ++pos_;
    }
  }

  // --- arrays and inline tables ------------------------------------------------

  Value parse_array(std::size_t level) {
    std::size_t begin = pos_;
    check_level(level, Span{begin, begin + 1});
    ++pos_;
    Array items;
    while (true) {
      skip_blank_lines();
      // Seen at the start or after a comma, so `[]` and `[1, 2,]` are both accepted, while `[,]`
      // fails in parse_value.
      if (peek() == ']') break;
      if (at_end()) fail_at(begin, pos_, "invalid array, expected `]`");
      // Only arrays and inline tables check the level they are given; a scalar below the deepest
      // allowed array passes.
      items.push_back(parse_value(level + 1));
      skip_blank_lines();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') break;
      unexpected("array, expected `,` or `]`");
    }
    ++pos_;
    return Value{std::move(items), Span{begin, pos_}};
  }

  Value parse_inline_table(std::size_t level) {
    std::size_t begin = pos_;
    check_level(level, Span{begin, begin + 1});
    ++pos_;
    Table table;
    table.origin = Table::Origin::Inline;
    skip_blank_lines();
    if (peek() != '}') {
      while (true) {
        skip_blank_lines();
        if (peek() == '}') break;  // trailing comma (TOML 1.1)
        // Keys inside start one level below the table, because parse_key counts its parts on top
        // of this level. At the end of input, the failure comes from there as well.
        parse_key_value(table, level);
        skip_blank_lines();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == '}') break;
        unexpected("inline table, expected `,` or `}`");
      }
    }
    ++pos_;
    // Needed only once all pairs are in: until then, dotted keys must still find the tables they
    // made marked Dotted.
    seal(table);
    return Value{std::move(table), Span{begin, pos_}};
  }

  // Tables inside an inline table are complete once it closes: nothing may
  // extend them later.
  static void seal(Table& table) {
    table.origin = Table::Origin::Inline;
    // The entries are listed read-only, so each value is looked up again by key to change it.
    // Tables held in arrays need no visit, as parse_inline_table has sealed them already.
    for (const TableEntry& entry : table.entries()) {
      Value& value = *table.find(entry.key);
      if (Table* inner = value.as_table()) seal(*inner);
    }
  }

  // --- numbers -------------------------------------------------------------------

  // Collects digits and underscores; underscores only between digits.
  std::string digits(bool (*accept)(char), std::size_t begin) {
    std::string out;
    bool last_digit = false;
    while (!at_end()) {
      char c = peek();
      if (accept(c)) {
        out.push_back(c);
        last_digit = true;
      } else if (c == '_') {
        // Both neighbours must be digits, so `_1`, `1_` and `1__0` all fail.
        if (!last_digit || !accept(peek(1))) fail_at(begin, pos_ + 1, "invalid integer, expected digit");
        last_digit = false;
      } else {
        break;
      }
      ++pos_;
    }
    return out;
  }

  Value parse_number() {
    std::size_t begin = pos_;
    bool negative = false;
    bool sign = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      sign = true;
      ++pos_;
    }
    if (starts_with("inf") || starts_with("nan")) {
      bool inf = peek() == 'i';
      pos_ += 3;
      // The word must end here, so `info` is refused.
      if (is_bare_key_char(peek())) unexpected("float");
      double value = inf ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      return Value{negative ? -value : value, Span{begin, pos_}};
    }
    // A sign rules out the prefixed forms: `+0x10` is read as decimal 0 and then fails on the x.
    if (!sign && peek() == '0' && (peek(1) == 'x' || peek(1) == 'o' || peek(1) == 'b')) {
      char base_char = peek(1);
      pos_ += 2;
      unsigned base = base_char == 'x' ? 16 : base_char == 'o' ? 8 : 2;
      bool (*accept)(char) = base == 16   ? +[](char c) { return is_hex_digit(c); }
                             : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                         : +[](char c) { return c == '0' || c == '1'; };
      std::string ds = digits(accept, begin);
      // Catches both a bare prefix and a digit too large for the base: `0b12` reads "1" and stops
      // at the 2.
      if (ds.empty() || is_bare_key_char(peek())) fail_at(begin, pos_ + 1, "invalid integer, expected digit");
      return Value{integer_from(ds, base, false, begin), Span{begin, pos_}};
    }
    // Also the end for words that merely begin with i or n, since parse_value sends them here.
    if (!is_digit(peek())) unexpected("number, expected digit");
    std::string int_part = digits(is_digit, begin);
    // Tested after the underscores are gone, so `0_1` counts as a leading zero too.
    if (int_part.size() > 1 && int_part[0] == '0') fail_at(begin, pos_, "invalid integer, leading zeros are not allowed");
    bool is_float = false;
    // A plus sign is left out because from_chars does not accept one in front; in the exponent it
    // does. `+1_000.5E+3` becomes "1000.5e+3".
    std::string literal = (negative ? "-" : "") + int_part;
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      if (!is_digit(peek())) fail_at(begin, pos_ + 1, "invalid floating-point number, expected digit");
      literal += '.';
      literal += digits(is_digit, begin);
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++pos_;
      literal += 'e';
      if (peek() == '+' || peek() == '-') {
        literal += peek();
        ++pos_;
      }
      if (!is_digit(peek())) fail_at(begin, pos_ + 1, "invalid floating-point number, expected digit");
      literal += digits(is_digit, begin);
    }
    // What follows must not look like more of the number, which turns away `1.2.3` and `12ab`.
    if (is_bare_key_char(peek()) || peek() == '.' || peek() == ':')
      fail_at(begin, pos_ + 1, is_float ? "invalid floating-point number" : "invalid integer");
    Span span{begin, pos_};
    if (!is_float) return Value{integer_from(int_part, 10, negative, begin), span};
    return Value{float_from(literal, span), span};
  }

  Integer integer_from(const std::string& ds, unsigned base, bool negative, std::size_t begin) const {
    unsigned __int128 magnitude = 0;
    constexpr unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    for (char c : ds) {
      unsigned digit = is_digit(c) ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
      // Tests magnitude * base + digit against the limit without computing it, since that could
      // wrap. With a limit of 255, "256" stops at 25 because (255 - 6) / 10 is 24.
      if (magnitude > (max - digit) / base) fail_at(begin, pos_, "integer number overflowed");
      magnitude = magnitude * base + digit;
    }
    // Minus zero becomes plain zero, so the integer 0 has one form.
    Integer value{magnitude, negative && magnitude != 0};
    // A magnitude may use all 128 bits, but a negative value must also fit the signed type.
    if (value.negative && !value.fits_i128()) fail_at(begin, pos_, "integer number overflowed");
    return value;
  }

  double float_from(const std::string& literal, Span span) const {
    double value = 0;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Out of range either way: the literal overflows (an error) when its
      // first significant digit stands above the decimal point, else it
      // underflows (zero).
      if (decimal_magnitude(literal) > 0) fail_at(span.begin, span.end, "floating-point number overflowed");
      return literal[0] == '-' ? -0.0 : 0.0;
    }
    if (ec != std::errc() || end != literal.data() + literal.size()) fail_at(span.begin, span.end, "invalid floating-point number");
    return value;
  }

  // The power of ten just above a float literal's value: m for a value in
  // [10^(m-1), 10^m), so 3 for "123.4e0" and -2 for "0.005". The exponent
  // is read saturating, far beyond any double's range, so that no literal
  // can overflow the sum.
  static std::int64_t decimal_magnitude(std::string_view literal) {
    constexpr std::int64_t saturated = 1'000'000'000'000'000'000;
    // parse_number writes the exponent mark in lower case, so only 'e' is searched for. A missing
    // mark or point counts as standing at the end.
    const std::size_t e = std::min(literal.find('e'), literal.size());
    std::string_view mantissa = literal.substr(0, e);
    if (mantissa.starts_with('-')) mantissa.remove_prefix(1);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // Returned before the exponent is added, as a negative one would overflow the sum.
    if (first == std::string_view::npos) return std::numeric_limits<std::int64_t>::min();  // zero
    // In "123.4" the point is at 3 and the first digit at 0, giving 3. In "0.005" they are at 1
    // and 4, giving -(4 - 1 - 1) = -2.
    const auto magnitude = first < point ? static_cast<std::int64_t>(point - first)
                                         : -static_cast<std::int64_t>(first - point - 1);
    std::int64_t exponent = 0;
    std::string_view digits = e < literal.size() ? literal.substr(e + 1) : std::string_view();
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (char d : digits) exponent = exponent > saturated / 10 ? saturated : exponent * 10 + (d - '0');
    return magnitude + (negative ? -exponent : exponent);
  }

  // --- dates and times -----------------------------------------------------------

  bool looks_like_date_time() const {
    // Looks ahead without moving, so a plain number can still be read from its first digit.
    // `1979-` and `07:` match.
    auto d = [&](std::size_t i) { return is_digit(peek(i)); };
    return (d(0) && d(1) && d(2) && d(3) && peek(4) == '-') || (d(0) && d(1) && peek(2) == ':');
  }

  bool read_fixed_digits(int count, int& out) {
    out = 0;
    for (int k = 0; k < count; ++k) {
      // On failure the position stays at the offending character, where the error range then ends.
      if (!is_digit(peek())) return false;
      out = out * 10 + (peek() - '0');
      ++pos_;
    }
    return true;
  }

  Value parse_date_time() {
    std::size_t begin = pos_;
    DateTime dt;
    bool has_date = false;
    bool has_time = false;
    // The range covers at least the first character and otherwise all that was read.
    auto bad = [&] { fail_at(begin, std::max(pos_, begin + 1), "invalid date-time"); };
    int value = 0;
    if (peek(4) == '-') {
      int year, month, day;
      if (!read_fixed_digits(4, year) || peek() != '-') bad();
      ++pos_;
      if (!read_fixed_digits(2, month) || peek() != '-') bad();
      ++pos_;
      if (!read_fixed_digits(2, day)) bad();
      static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
      // The month's range is tested before it indexes the table. The table allows 29 days in
      // February, and the last test refuses them outside leap years: 2000 passes, 1900 does not.
      if (month < 1 || month > 12 || day < 1 || day > days[month - 1] || (month == 2 && day == 29 && !leap)) bad();
      has_date = true;
      bool t = peek() == 'T' || peek() == 't';
      // A space joins date and time only if a time really follows; in `1979-05-27 # note` it ends
      // the date.
      bool space_time = peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':';
      if (t || space_time) ++pos_;
      else goto finish;
    }
    {
      int hour, minute, second = 0;
      if (!read_fixed_digits(2, hour) || peek() != ':') bad();
      ++pos_;
      if (!read_fixed_digits(2, minute)) bad();
      // Seconds are optional since TOML 1.1.
      if (peek() == ':') {
        ++pos_;
        if (!read_fixed_digits(2, second)) bad();
        if (peek() == '.') {
          ++pos_;
          if (!is_digit(peek())) bad();
          while (is_digit(peek())) ++pos_;
        }
      }
      // Second 60 is admitted for leap seconds.
      if (hour > 23 || minute > 59 || second > 60) bad();
      has_time = true;
      // An offset needs a date. After a lone time, a `Z` is left unread and refused by the check
      // at the end.
      if (has_date) {
        if (peek() == 'Z' || peek() == 'z') {
          ++pos_;
          dt.kind = DateTime::Kind::OffsetDateTime;
        } else if (peek() == '+' || peek() == '-') {
          ++pos_;
          int oh, om;
          if (!read_fixed_digits(2, oh) || peek() != ':') bad();
          ++pos_;
          if (!read_fixed_digits(2, om) || oh > 23 || om > 59) bad();
          dt.kind = DateTime::Kind::OffsetDateTime;
        } else {
          dt.kind = DateTime::Kind::LocalDateTime;
        }
      } else {
        dt.kind = DateTime::Kind::LocalTime;
      }
    }
  finish:
    (void)value;
    if (has_date && !has_time) dt.kind = DateTime::Kind::LocalDate;
    if (is_bare_key_char(peek()) || peek() == ':' || peek() == '.') bad();
    // The value keeps the source spelling, including a lower-case `t` or `z` and all digits of a
    // fraction.
    dt.text = std::string(text_.substr(begin, pos_ - begin));
    return Value{std::move(dt), Span{begin, pos_}};
  }

  std::string_view text_;
  // A byte offset into the whole text, byte-order mark included, as spans are.
  std::size_t pos_ = 0;
  Table root_;
  // The key whose value is being parsed (for masking secrets in messages).
  std::string value_key_;
};

}  // namespace

std::expected<Table, ParseError> parse(std::string_view text) {
  try {
    // A failure drops the parser with its half-built tree, so callers get either a whole table or
    // an error. Other exceptions, such as a failed allocation, pass through.
    return Parser(text).run();
  } catch (const Failure& failure) {
    return std::unexpected(failure.error);
  }
}

}  // namespace velumi::toml
