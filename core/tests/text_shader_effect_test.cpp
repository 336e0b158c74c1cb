/*
 * Runs the flag parser over tables of inputs, one for texts it accepts and one for texts it
 * refuses with the exact message. Each row is checked on its own, and the row's text is printed on
 * failure to show which one broke.
 */
#include <gtest/gtest.h>

#include "core/text/text_shader_effect.h"

namespace velumi::core {
namespace {

TEST(TextShaderEffect, ParsesFlagNamesInAnyCaseAndSeparator) {
  struct Row {
    std::string_view text;
    bool italic;
    bool bold;
  };
  const Row rows[] = {
      {"bold", false, true},
      {"Bold", false, true},
      {"ITALIC", true, false},
      {"italic+bold", true, true},
      {"italic|bold", true, true},
      {"italic,bold", true, true},
      {"  italic bold\t", true, true},
      {"\u3000bold\u00a0italic\u2003", true, true},  // Unicode white space
      {"bold,,|+ italic", true, true},
      {"bold bold", false, true},
      {"", false, false},
      {"   ", false, false},
      {"none", false, false},
      {"NONE", false, false},
      {"normal", false, false},
      {"none,normal", false, false},
      {"bold none", false, true},
      {"bold,,,", false, true},
  };
  for (const auto& row : rows) {
    auto effect = TextShaderEffect::parse(row.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(effect.has_value()) << row.text << ": " << effect.error();
    EXPECT_EQ(*effect, (TextShaderEffect{row.italic, row.bold})) << row.text;
  }
}

TEST(TextShaderEffect, UnknownTokenNamesItLowerCased) {
  struct Row {
    std::string_view text;
    std::string_view error;
  };
  // A valid flag before the bad token does not save the parse, and "-" is no separator, so
  // "bold-italic" is reported as one token.
  const Row rows[] = {
      {"Italic Underline", "Unknown shader effect: underline. Valid: italic, bold"},
      {"bold|STRIKE", "Unknown shader effect: strike. Valid: italic, bold"},
      {"ÜBER", "Unknown shader effect: über. Valid: italic, bold"},
      {"bold-italic", "Unknown shader effect: bold-italic. Valid: italic, bold"},
  };
  for (const auto& row : rows) {
    auto effect = TextShaderEffect::parse(row.text);
    ASSERT_FALSE(effect.has_value()) << row.text;
    EXPECT_EQ(effect.error(), row.error);
  }
  auto names = TextShaderEffect::flag_names();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "italic");
  EXPECT_EQ(names[1], "bold");
}

}  // namespace
}  // namespace velumi::core
