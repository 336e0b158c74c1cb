#pragma once
// The numbered message a page's texts go to the language model as, and the
// reading of the model's answer back into one translation per block,
// tolerant of what models do: a reasoning block before the answer, a
// preamble, missing or repeated tags, no tags at all, quotes around a line.
//
//   std::string prompt = format_tagged_blocks(texts);       // "[1]…\n[2]…"
//   … generate …
//   std::vector<std::string> out = translations_from_reply(reply, texts.size());

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velumi::llm {

// Each text behind "[" position + offset + 1 "]", nothing in between.
std::vector<std::string> number_blocks_for_prompt(std::span<const std::string> texts, std::size_t start_offset);

// The numbered blocks joined by one line feed, none after the last.
std::string format_tagged_blocks(std::span<const std::string> texts);

// A tag: "[" digits "]" at a line start (after spaces and tabs), a leading
// "+" allowed, never 0, fitting 64 bits.
struct ReplyTag {
  std::size_t start = 0;   // offset of the "["
  std::size_t length = 0;  // the bracketed span, both brackets included
  std::size_t index = 0;   // the number minus 1
  bool operator==(const ReplyTag&) const = default;
};

// The first tag of `text`.
std::optional<ReplyTag> find_reply_tag(std::string_view text);

// `count` entries filled from the tagged segments (trimmed; a later tag of
// the same number wins; numbers past `count` dropped); none when the reply
// holds no tag.
std::optional<std::vector<std::string>> parse_tagged_reply(std::string_view reply, std::size_t count);

// The reply's lines (carriage returns at their ends removed) as `count`
// entries: missing ones empty, extra ones dropped.
std::vector<std::string> split_reply_lines(std::string_view reply, std::size_t count);

// What follows the first "</think>" after a "<think>", without its leading
// white space; the reply unchanged when no think block closes.
std::string_view strip_think_block(std::string_view reply);

// The text trimmed, then without one pair of ASCII double quotes or
// apostrophes around it.
std::string strip_wrapping_quotes(std::string_view text);

// The translation engine's whole reading of a reply for `count` blocks:
// think block stripped, tags parsed (else lines split), each entry trimmed
// and unquoted.
std::vector<std::string> translations_from_reply(std::string_view reply, std::size_t count);

}  // namespace velumi::llm
