/*
 * Checks which characters of a name sanitize_file_stem keeps: the rest are dropped without a
 * substitute, so "Café" gives "Caf", dots and slashes vanish, and a name with nothing to keep
 * gives an empty text.
 */
#include <gtest/gtest.h>

#include "ai/file_stem.h"

namespace velumi::ai {
namespace {

TEST(SanitizeFileStem, KeepsAsciiLettersDigitsHyphensAndUnderscores) {
  const struct {
    std::string name, expected;
  } rows[] = {
      {"Chapter 01 - Page 3.png", "Chapter01-Page3png"},
      {"already_Safe-123", "already_Safe-123"},
      {"My Comic #1", "MyComic1"},
      {"ñ-_ok_-", "-_ok_-"},
      {"Café", "Caf"},
      {"../../etc/passwd", "etcpasswd"},
      {"日本語", ""},
      {" . . ", ""},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(sanitize_file_stem(row.name), row.expected) << row.name;
}

}  // namespace
}  // namespace velumi::ai
