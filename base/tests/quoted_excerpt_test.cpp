#include <gtest/gtest.h>

#include <string>

#include "base/text/excerpt.h"

namespace velumi {
namespace {

TEST(QuotedExcerpt, KeepsAtMostTheBoundAndNeverSplitsACharacter) {
  const std::string ellipsis = "\u2026";
  const struct {
    std::string text;
    std::size_t max_bytes;
    std::string excerpt;
  } rows[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd" + ellipsis},
      // "é" is two bytes: a cut through it keeps neither byte.
      {"abc\u00e9", 4, "abc" + ellipsis},
      {"ab\u00e9x", 4, "ab\u00e9" + ellipsis},
      // A four-byte character at the start: nothing of it fits in three.
      {"\U0001F600", 3, ellipsis},
      {std::string(1000, 'x'), kMaxQuotedBytes, std::string(kMaxQuotedBytes, 'x') + ellipsis},
  };
  for (const auto& row : rows) EXPECT_EQ(quoted_excerpt(row.text, row.max_bytes), row.excerpt) << row.text;
}

}  // namespace
}  // namespace velumi
