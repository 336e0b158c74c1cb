/*
 * Numbers text blocks for a prompt and assigns the parts of a model's reply to those blocks again.
 * On the way back `translations_from_reply` drops a closed think block, splits the answer by its
 * tags, or by lines when it has no tag at all, and then cleans each entry. Tags count from 1 in
 * the text and from 0 in `ReplyTag::index`. Both ways of splitting give exactly `count` entries,
 * with an empty string where the reply had nothing.
 */
#include "llm/reply/tagged_reply.h"

#include <limits>

#include "base/text/unicode_trim.h"

namespace velumi::llm {
namespace {

// The tag whose line starts at `line`, if any. Only the tag's own bytes are
// read (a tag holds digits alone), so searching every line of a reply costs
// one pass over it.
std::optional<ReplyTag> tag_at_line(std::string_view text, std::size_t line) {
  std::size_t pos = line;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos >= text.size() || text[pos] != '[') return std::nullopt;
  std::size_t at = pos + 1;
  if (at < text.size() && text[at] == '+') ++at;
  const std::size_t digits = at;
  std::uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    // Tests for overflow before multiplying. If the maximum were 255, a value of 25 could take the
    // digit 5, as (255 - 5) / 10 is 25, but not 6, where the bound falls to 24.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Refuses "[]", an unclosed "[12" and "[0]"; a zero would wrap around when 1 is subtracted for
  // the index.
  if (at == digits || at >= text.size() || text[at] != ']' || value == 0) return std::nullopt;
  // For "  [3]x" this gives start 2, length 3 and index 2; the leading blanks are not part of the
  // tag.
  return ReplyTag{pos, at + 1 - pos, static_cast<std::size_t>(value - 1)};
}

}  // namespace

std::vector<std::string> number_blocks_for_prompt(std::span<const std::string> texts, std::size_t start_offset) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  // With a `start_offset` of 10 the first text is tagged "[11]".
  for (std::size_t i = 0; i < texts.size(); ++i)
    out.push_back("[" + std::to_string(i + start_offset + 1) + "]" + texts[i]);
  return out;
}

std::string format_tagged_blocks(std::span<const std::string> texts) {
  const std::vector<std::string> blocks = number_blocks_for_prompt(texts, 0);
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += blocks[i];
  }
  return out;
}

// Only the start of the text and the position after each line feed are tried, so the "[2]" in "see
// [2]" is ordinary text.
std::optional<ReplyTag> find_reply_tag(std::string_view text) {
  std::size_t line = 0;
  while (true) {
    if (auto tag = tag_at_line(text, line)) return tag;
    const std::size_t feed = text.find('\n', line);
    if (feed == std::string_view::npos) return std::nullopt;
    line = feed + 1;
  }
}

std::optional<std::vector<std::string>> parse_tagged_reply(std::string_view reply, std::size_t count) {
  std::optional<ReplyTag> tag = find_reply_tag(reply);
  // Nothing at all, rather than empty entries, tells the caller to fall back to splitting by
  // lines.
  if (!tag) return std::nullopt;
  std::vector<std::string> entries(count);
  std::string_view rest = reply;
  while (tag) {
    // The segment runs to the next tag, which may start right after this
    // one's "]" (that position starts a line for the search).
    const std::string_view after = rest.substr(tag->start + tag->length);
    const std::optional<ReplyTag> next = find_reply_tag(after);
    const std::string_view segment = next ? after.substr(0, next->start) : after;
    // A number beyond `count` is dropped, yet its tag still ends the segment before it. If a
    // number repeats, the last segment wins; text ahead of the first tag is ignored.
    if (tag->index < count) entries[tag->index] = std::string(trim_unicode_whitespace(segment));
    rest = after.substr(segment.size());
    // `rest` now begins at the next tag, so its start becomes 0. In "[1]a\n[2]b" the second tag is
    // found at 2 within "a\n[2]b", and `rest` becomes "[2]b".
    tag = next ? std::optional<ReplyTag>(ReplyTag{0, next->length, next->index}) : std::nullopt;
  }
  return entries;
}

std::vector<std::string> split_reply_lines(std::string_view reply, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  // Blank lines keep their place, so "a\n\nb" with a count of 2 gives "a" and an empty string;
  // further lines are dropped.
  while (begin < reply.size() && lines.size() < count) {
    const std::size_t feed = reply.find('\n', begin);
    std::string_view line = reply.substr(begin, feed == std::string_view::npos ? std::string_view::npos : feed - begin);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (feed == std::string_view::npos) break;
    begin = feed + 1;
  }
  lines.resize(count);
  return lines;
}

std::string_view strip_think_block(std::string_view reply) {
  const std::size_t open = reply.find("<think>");
  if (open == std::string_view::npos) return reply;
  const std::size_t close = reply.find("</think>", open);
  // A block that is never closed leaves the reply untouched; a closed one takes any text before it
  // along.
  if (close == std::string_view::npos) return reply;
  std::string_view rest = reply.substr(close + 8);
  const std::string_view trimmed = trim_unicode_whitespace(rest);
  // Leading white space only: what trails the answer stays.
  return rest.substr(trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data()));
}

std::string strip_wrapping_quotes(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  // A lone quote mark is both first and last character, so it needs this length test to be kept.
  // Only one matching pair is removed, and blanks inside it stay.
  if (trimmed.size() > 1) {
    const char first = trimmed.front();
    if ((first == '"' || first == '\'') && trimmed.back() == first) return std::string(trimmed.substr(1, trimmed.size() - 2));
  }
  return std::string(trimmed);
}

std::vector<std::string> translations_from_reply(std::string_view reply, std::size_t count) {
  const std::string_view answer = strip_think_block(reply);
  std::vector<std::string> entries;
  if (auto tagged = parse_tagged_reply(answer, count))
    entries = std::move(*tagged);
  else
    entries = split_reply_lines(answer, count);
  for (std::string& entry : entries) entry = strip_wrapping_quotes(trim_unicode_whitespace(entry));
  return entries;
}

}  // namespace velumi::llm
