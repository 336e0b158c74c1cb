// Numbered blocks out, numbered replies back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text/unicode_trim.h"
#include "llm/reply/tagged_reply.h"

namespace velumi::llm {
namespace {

using Texts = std::vector<std::string>;

// Texts go out as they are, with their line feeds and outer spaces; trimming is left to the
// reading side. The second argument of number_blocks_for_prompt is an offset, so 10 makes the
// first tag [11].
TEST(TaggedBlocks, FormatNumbersEachTextWithoutASpace) {
  EXPECT_EQ(format_tagged_blocks(Texts{}), "");
  EXPECT_EQ(format_tagged_blocks(Texts{"A"}), "[1]A");
  EXPECT_EQ(format_tagged_blocks(Texts{"A", "B"}), "[1]A\n[2]B");
  EXPECT_EQ(format_tagged_blocks(Texts{"two\nlines", " spaced "}), "[1]two\nlines\n[2] spaced ");
  EXPECT_EQ(number_blocks_for_prompt(Texts{"a", "b"}, 10), (Texts{"[11]a", "[12]b"}));
}

// A ReplyTag holds the offset of the "[", the tag's length with its brackets, and the block's
// index from zero. In "intro\n  \t[12]x" six bytes and three blanks come first, which gives 9, 4
// and 11. The number 2^64 does not fit and is no tag, while 2^64 - 1 still is.
TEST(ReplyTag, FoundOnlyAtALineStart) {
  const struct {
    std::string text;
    std::optional<ReplyTag> tag;
  } rows[] = {
      {"[1] a", ReplyTag{0, 3, 0}},
      {"intro\n  \t[12]x", ReplyTag{9, 4, 11}},
      {"[+2] a", ReplyTag{0, 4, 1}},
      {"[02] a", ReplyTag{0, 4, 1}},
      {"say [1] a", std::nullopt},
      {"[0] a", std::nullopt},
      {"[-1] a", std::nullopt},
      {"[+] a", std::nullopt},
      {"[-] a", std::nullopt},
      {"[] a", std::nullopt},
      {"[a] b", std::nullopt},
      {"[1\n] b", std::nullopt},
      {"[18446744073709551616] b", std::nullopt},
      {"[18446744073709551615] b", ReplyTag{0, 22, 18446744073709551614u}},
      {"[x]\n[3]", ReplyTag{4, 3, 2}},
      {"[1", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(find_reply_tag(row.text), row.tag) << row.text;
}

// The edge cases of the reply reading, through the engine's whole order
// (think block, tags or lines, trim, quotes).
TEST(TranslationReply, EdgeCases) {
  // The result has exactly `count` entries in each row: absent blocks are empty and extra ones are
  // dropped. Trimming comes before the quotes are removed and is not repeated, so "[1] \" a \""
  // keeps its inner spaces.
  const struct {
    std::string name;
    std::string reply;
    std::size_t count;
    Texts expected;
  } rows[] = {
      {"two tagged lines", "[1] Hello\n[2] World", 2, {"Hello", "World"}},
      {"preamble ignored", "Here you go:\n[1] Hello\n[2] World", 2, {"Hello", "World"}},
      {"missing tag stays empty", "[1] a\n[3] c", 3, {"a", "", "c"}},
      {"tag past the count dropped", "[1] a\n[5] e", 3, {"a", "", ""}},
      {"five tags for three blocks", "[1] a\n[2] b\n[3] c\n[4] d\n[5] e", 3, {"a", "b", "c"}},
      {"repeated tag keeps the last", "[1] a\n[1] b", 1, {"b"}},
      {"second tag mid-line is text", "[1] one [2] two", 2, {"one [2] two", ""}},
      {"tag right after a tag", "[1] \t[2] two", 2, {"", "two"}},
      {"indented tag", "  [1] a\n\t[2] b", 2, {"a", "b"}},
      {"plus and leading zero", "[+2] b\n[01] a", 2, {"a", "b"}},
      {"not tags fall back to lines", "[0] zero\n[-1] minus\n[x] ex", 3, {"[0] zero", "[-1] minus", "[x] ex"}},
      {"untagged lines", "first\n\nsecond", 3, {"first", "", "second"}},
      {"CR LF lines, three blocks", "a\r\n\r\nb", 3, {"a", "", "b"}},
      {"CR LF lines, two blocks", "a\r\n\r\nb", 2, {"a", ""}},
      {"final line feed starts no line", "a\nb\n", 3, {"a", "b", ""}},
      {"fewer lines than blocks", "only", 3, {"only", "", ""}},
      {"think block removed", "<think>\nplan [1] x\n</think>\n\n[2] Bonjour\n[1] \"Salut\"", 2, {"Salut", "Bonjour"}},
      {"text before the think block dropped", "noise <think>x</think> [1] a", 1, {"a"}},
      {"unclosed think block kept", "<think>\n[1] a", 1, {"a"}},
      {"close before open is no block", "</think>[1] a<think>", 1, {"</think>[1] a<think>"}},
      {"double quotes removed", "[1] \"quoted\"", 1, {"quoted"}},
      {"apostrophes removed", "[1] 'quoted'", 1, {"quoted"}},
      {"mixed quotes stay", "[1] \"mixed'", 1, {"\"mixed'"}},
      {"one quote stays", "[1] \"", 1, {"\""}},
      {"two quotes become empty", "[1] \"\"", 1, {""}},
      {"inside not trimmed again", "[1] \" a \"", 1, {" a "}},
      {"typographic quotes stay", "[1] “curly”", 1, {"“curly”"}},
      {"unicode white space trimmed", "[1]\u3000a\u00a0\n[2] b", 2, {"a", "b"}},
      {"multi-line segment", "[1] line one\nline two\n[2] b", 2, {"line one\nline two", "b"}},
      {"no blocks", "[1] a", 0, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(translations_from_reply(row.reply, row.count), row.expected) << row.name;
}

TEST(TranslationReply, PartsInIsolation) {
  // No tag at all gives nullopt, not a list of empty texts; that is how a caller can tell that the
  // reply should be read by lines instead.
  EXPECT_FALSE(parse_tagged_reply("no tags\nat all", 2).has_value());
  EXPECT_EQ(parse_tagged_reply("[2] b", 2), (Texts{"", "b"}));
  // Both carriage returns before the line feed go, not just the one that belongs to the line
  // ending.
  EXPECT_EQ(split_reply_lines("a\r\r\nb", 1), (Texts{"a"}));
  EXPECT_EQ(split_reply_lines("", 2), (Texts{"", ""}));
  // White space after the closing mark goes with the block, but the end of the reply is left
  // untrimmed.
  EXPECT_EQ(strip_think_block("<think>a</think>  \n b "), "b ");
  EXPECT_EQ(strip_think_block("<think>a</think>"), "");
  EXPECT_EQ(strip_wrapping_quotes("  'x'  "), "x");
  // A lone quote cannot be both the opening and the closing one, so it stays.
  EXPECT_EQ(strip_wrapping_quotes("'"), "'");
}

// Lines that open with "[" and never close it, 32 MiB of them between two
// tags: one pass reads them in well under a second, a tag search that runs
// to the reply's end from every line would take over half an hour (the
// test's timeout stops it).
TEST(TranslationReply, UnclosedBracketLinesReadInOnePass) {
  // Opens like a tag at a line start, which makes the search look for a "]" that is not on the
  // line. At 8 bytes a line, the reply holds about four million of them.
  const std::string line = "[7 open\n";
  std::string reply = "[1] a\n";
  reply.reserve(32u << 20);
  while (reply.size() < (32u << 20)) reply += line;
  // The size of the bracket lines alone: "[1] a\n" in front of them is 6 bytes.
  const std::size_t filler = reply.size() - 6;
  reply += "[2] b";
  const Texts entries = translations_from_reply(reply, 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].size(), 2 + filler - 1);  // "a\n" and the lines, their last line feed trimmed
  EXPECT_EQ(entries[1], "b");
  // The same lines without either tag, so the fallback to lines gets the same load; it must still
  // return just the first two.
  const Texts lines = translations_from_reply(reply.substr(6, filler), 2);
  EXPECT_EQ(lines, (Texts{"[7 open", "[7 open"}));
}

// For texts with no "[" opening a line, reading back what was sent gives
// each text trimmed.
TEST(TranslationReply, FormattedBlocksParseBackToTheTrimmedTexts) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20);
  // Chosen to disturb the reading: a tag in mid-line, brackets and a digit that may join into one,
  // quotes, a lone carriage return and a wide space.
  const std::string_view pieces[] = {"a", "語", " ", "\t", "\n", "x[1]", "]", "\u3000", "'", "\"", "\r", "[", "7"};
  for (int round = 0; round < 500; ++round) {
    Texts texts(1 + random() % 6);
    for (std::string& text : texts) {
      const std::size_t length = random() % 12;
      for (std::size_t i = 0; i < length; ++i) text += pieces[random() % std::size(pieces)];
      // No "[" may open a line of the text, nor the text itself, after
      // spaces and tabs.
      bool line_start = true;
      // The start of the text counts as a line start because it follows its own tag directly, and
      // a tag right after a tag is read as a tag.
      std::string clean;
      for (char c : text) {
        // line_start stays true after a dropped bracket, so "[[7" loses both. A bracket after "\r"
        // or the wide space is kept, since only spaces and tabs leave the line start open.
        if (c == '[' && line_start) continue;
        clean.push_back(c);
        if (c == '\n') line_start = true;
        else if (c != ' ' && c != '\t') line_start = false;
      }
      text = clean;
    }
    // Calls the tag parser alone, since the full reading would also strip wrapping quotes, which
    // these texts may contain.
    const auto parsed = parse_tagged_reply(format_tagged_blocks(texts), texts.size());
    ASSERT_TRUE(parsed.has_value());
    Texts expected;
    for (const std::string& text : texts) expected.emplace_back(trim_unicode_whitespace(text));
    EXPECT_EQ(*parsed, expected);
  }
}

}  // namespace
}  // namespace velumi::llm
