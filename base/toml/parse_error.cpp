/*
 * Turns a byte range in a TOML text into a line and column, and into a message that quotes the
 * source line with carets under the fault. render finds the line, collects the regions to mask
 * with value_regions, rebuilds the line with "***" in their place while moving the caret along,
 * and last replaces invalid UTF-8. Offsets are bytes into the whole text throughout; count_chars
 * converts them to characters only for the column and the caret's indent.
 */
#include "base/toml/parse_error.h"
#include "base/toml/bare_key.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace velumi::toml {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return !is_continuation_byte(c); }));
}

struct Region {
  std::size_t begin;
  std::size_t end;
};

// The end of a quoted string starting at `open` on this line, or npos when it
// does not close on the line.
std::size_t closing_quote(std::string_view line, std::size_t open) {
  char quote = line[open];
  for (std::size_t i = open + 1; i < line.size(); ++i) {
    // Only double-quoted strings have escapes. In "a\"b" the backslash skips the inner quote, so
    // the last quote closes; in single quotes a backslash is plain text.
    if (quote == '"' && line[i] == '\\') {
      ++i;
      continue;
    }
    if (line[i] == quote) return i;
  }
  return std::string_view::npos;
}

// The regions of `line` that hold the value written after `key`.
std::vector<Region> value_regions(std::string_view line, std::string_view key) {
  std::vector<Region> regions;
  std::size_t from = 0;
  while (true) {
    std::size_t at = line.find(key, from);
    if (at == std::string_view::npos) break;
    // Set before the checks below, so that each `continue` resumes the search behind this match.
    from = at + key.size();
    std::size_t after = at + key.size();
    // Accept the key bare or quoted, as a whole word.
    bool quoted = at > 0 && (line[at - 1] == '"' || line[at - 1] == '\'') && after < line.size() &&
                  line[after] == line[at - 1];
    if (quoted) ++after;
    else if ((at > 0 && is_bare_key_char(line[at - 1])) || (after < line.size() && is_bare_key_char(line[after])))
      continue;
    std::size_t i = after;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t begin = i;
    std::size_t end = line.size();
    if (begin < line.size() && (line[begin] == '"' || line[begin] == '\'')) {
      // closing_quote would take the second of three quotes for the end, so a triple-quoted value
      // keeps the region up to the line's end.
      bool triple = line.substr(begin, 3) == std::string_view(std::string(3, line[begin]));
      if (!triple) {
        std::size_t close = closing_quote(line, begin);
        // The region includes the closing quote. Without one on this line, it runs to the line's
        // end.
        if (close != std::string_view::npos) end = close + 1;
      }
    } else {
      end = begin;
      while (end < line.size() && line[end] != ',' && line[end] != '}' && line[end] != ']' && line[end] != ' ' &&
             line[end] != '\t' && line[end] != '#')
        ++end;
    }
    if (end > begin) regions.push_back({begin, end});
    // Skips the value just recorded, so the key's name inside it does not count as another key.
    from = std::max(from, end);
  }
  return regions;
}

// Replaces each byte that is not part of a valid UTF-8 sequence by U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = length != 0 && i + length <= text.size();
    std::uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && length > 1) {
      // Each length has a smallest code point: C0 AF decodes to 0x2F, which needs one byte, so it
      // is refused as overlong.
      bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
      valid = !overlong && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      // Only one byte is dropped, so a valid character right after it survives. A lone E2 82 at
      // the end gives two replacement characters.
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

std::size_t byte_order_mark_length(std::string_view text) { return text.starts_with("\xEF\xBB\xBF") ? 3 : 0; }

LineColumn line_column(std::string_view text, std::size_t offset) {
  offset = std::max(std::min(offset, text.size()), byte_order_mark_length(text));
  std::string_view before = text.substr(0, offset);
  LineColumn at;
  at.line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? byte_order_mark_length(text) : line_start + 1;
  at.column = 1 + count_chars(before.substr(line_start));
  return at;
}

std::string render(const ParseError& error, std::string_view text, std::span<const std::string_view> masked_keys) {
  std::size_t offset = std::max(std::min(error.span.begin, text.size()), byte_order_mark_length(text));
  // Taken from the source text, so the column printed is the real one even where masking shortens
  // the shown line.
  LineColumn at = line_column(text, offset);

  std::size_t line_start = text.substr(0, offset).rfind('\n');
  line_start = line_start == std::string_view::npos ? byte_order_mark_length(text) : line_start + 1;
  // When the offset stands on a line break, the line shown is the one that break ends.
  std::size_t line_end = text.find('\n', offset);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::string_view line = text.substr(line_start, line_end - line_start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  // Caret position and width in bytes; the width is cut at the line's end
  // once the shown line is known.
  std::size_t caret_at = std::min(offset - line_start, line.size());
  std::size_t width = error.span.end > error.span.begin ? error.span.end - error.span.begin : 1;

  std::vector<Region> regions;
  for (std::string_view key : masked_keys)
    for (Region r : value_regions(line, key)) regions.push_back(r);
  // The copy loop below goes from left to right, while the regions were gathered key by key.
  std::ranges::sort(regions, {}, &Region::begin);
  bool inside_masked_value = std::ranges::find(masked_keys, std::string_view(error.inside_value_of)) != masked_keys.end();

  std::string shown;
  std::size_t caret = caret_at;
  // This happens when the key stands on an earlier line, as in a value spread over several lines.
  if (regions.empty() && inside_masked_value) {
    // A broken secret value whose text cannot be delimited: show none of it.
    shown = "***";
    caret = 0;
    width = 3;
  } else {
    bool mapped = false;
    std::size_t copied = 0;
    for (Region r : regions) {
      // The same region turns up twice when a key is listed twice; it is masked once.
      if (r.begin < copied) continue;
      if (!mapped && caret_at < r.begin) {
        caret = shown.size() + (caret_at - copied);
        mapped = true;
      }
      shown.append(line.substr(copied, r.begin - copied));
      if (!mapped && caret_at < r.end) {
        // A caret anywhere inside a masked value moves to the first star.
        caret = shown.size();
        width = std::min<std::size_t>(width, 3);
        mapped = true;
      }
      shown.append("***");
      copied = r.end;
    }
    // The caret stands behind the last region. In `api_key = "abcdef" x` the x is at 19, the
    // region ends at 18 and 13 bytes are shown so far, so the caret goes to 13 + 1 = 14.
    if (!mapped) caret = shown.size() + (caret_at - copied);
    shown.append(line.substr(copied));
  }
  // A fault at the line's end still gets one caret, just behind the text.
  width = caret < shown.size() ? std::max<std::size_t>(1, std::min(width, shown.size() - caret)) : 1;
  std::size_t caret_chars = count_chars(std::string_view(shown).substr(0, caret));

  // The message may end up in a log or a JSON reply: keep it valid UTF-8.
  shown = valid_utf8(shown);

  std::string line_number = std::to_string(at.line);
  std::string gutter(line_number.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", at.line, at.column);
  out += fmt::format("{}|\n", gutter);
  out += fmt::format("{} | {}\n", line_number, shown);
  // The extra space matches the one after the bar in the source line.
  out += fmt::format("{}|{}{}\n", gutter, std::string(caret_chars + 1, ' '), std::string(width, '^'));
  out += error.message;
  out += '\n';
  return out;
}

}  // namespace velumi::toml
