// A JSON text received in pieces with its long strings set aside reads as
// the whole text would, wherever the pieces are cut; the plain-byte scans
// stop at the right byte wherever it lies in their blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/plain_bytes.h"
#include "base/json/streamed_text.h"

namespace velumi::json {
namespace {

// "ok" or "error: <message>" (without the position, which the text with
// its strings set aside does not keep).
std::string outcome(const std::expected<Value, Error>& parsed) {
  return parsed ? "ok" : "error: " + parsed.error().message;
}

TEST(StreamedText, ReadsAsTheWholeTextWhereverItIsCut) {
  const std::string long_run(40, 'Q');
  const std::string rows[] = {
      R"({"result":")" + long_run + R"(","type":"image_generation_call"})",
      R"({")" + long_run + R"(":1,"b":[")" + long_run + R"(",")" + long_run + R"("]})",
      R"({"a":")" + long_run + R"(\n)" + long_run + R"("})",     // an escape keeps the string in the text
      R"({"a":")" + long_run + "\x01" + R"("})",                  // a control character is refused
      R"({"a":")" + long_run + "\xC3\xA9" + long_run + R"("})",  // UTF-8 inside a long string
      R"({"a":")" + long_run + R"(\")" + long_run + R"("})",     // an escaped quote
      R"({"a":")" + long_run,                                     // the text ends inside the string
      R"({"a":")" + long_run + R"("} x)",                         // trailing characters
      R"({"a":")" + long_run + R"(","a":"short"})",               // a repeated name keeps the last value
      R"(")" + long_run + R"(")",
      "[DONE]",
      R"({"a":"short","b":"\u00e9"})",
      "",
  };
  for (const std::string& text : rows) {
    const auto whole = parse(text);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      StreamedText streamed(16);
      streamed.append(std::string_view(text).substr(0, cut));
      streamed.append(std::string_view(text).substr(cut));
      ASSERT_EQ(streamed.text(), text) << cut;
      auto parsed = streamed.take_value();
      ASSERT_EQ(outcome(parsed), outcome(whole)) << text << " cut at " << cut;
      if (whole) { EXPECT_EQ(*parsed, *whole) << text << " cut at " << cut; }
      EXPECT_EQ(streamed.text(), "");
    }
  }
}

TEST(StreamedText, TakesPlainPiecesOnlyInsideAString) {
  StreamedText streamed(8);
  EXPECT_FALSE(streamed.append_if_plain("abc"));  // not inside a string
  streamed.append(R"({"k":"AAAA)");
  ASSERT_TRUE(streamed.in_plain_string());
  EXPECT_TRUE(streamed.append_if_plain("BBBBBBBB"));
  EXPECT_FALSE(streamed.append_if_plain("CC\"}"));  // the quote: nothing taken
  EXPECT_FALSE(streamed.append_if_plain("\xC3\xA9"));
  streamed.append("CC\"}");
  EXPECT_EQ(streamed.text(), R"({"k":"AAAABBBBBBBBCC"})");
  auto value = streamed.take_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->find("k")->as_string(), "AAAABBBBBBBBCC");
}

TEST(PlainBytes, StopAtTheFirstByteOfTheirKindAnywhereInABlock) {
  struct Row {
    char byte;
    bool stops_string;
    bool stops_plain;
  };
  const Row rows[] = {
      {'"', true, true},         {'\\', true, true},       {'\n', true, true},  {'\r', true, true},
      {'\x1F', true, true},      {'\0', true, true},       {'\x80', false, true}, {'\xFF', false, true},
      {'\x20', false, false},    {'\x7F', false, false},   {'A', false, false},
  };
  for (const Row& row : rows) {
    for (std::size_t length : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 127u, 128u, 129u, 300u}) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'x');
        if (at < length) text[at] = row.byte;
        const std::size_t stop = at < length ? at : length;
        EXPECT_EQ(string_stop(text), row.stops_string ? stop : length) << int(row.byte) << " at " << at << " of " << length;
        EXPECT_EQ(plain_prefix_length(text), row.stops_plain ? stop : length)
            << int(row.byte) << " at " << at << " of " << length;
      }
    }
  }
}

}  // namespace
}  // namespace velumi::json
