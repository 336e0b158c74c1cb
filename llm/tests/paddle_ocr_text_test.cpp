// The recogniser's text side: the runaway-loop cut and the prompt rendered
// through an embedded chat template.

#include <gtest/gtest.h>

#include "llm/paddleocr_vl/ocr_prompt.h"
#include "llm/paddleocr_vl/repeated_tail.h"

namespace velumi::llm {
namespace {

TEST(PaddleOcrRepeatedTail, CutsFourOrMoreCopiesOfAShortSequence) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> cut;
  };
  const Case cases[] = {
      {"Hello abababababab", 6},              // six copies of "ab": all of them go
      {"ab ab ab ab ab ab", 0},               // white space between copies hides nothing
      {"abababababababab", 0},                // the first period that hits (2) wins
      {"xyzaaaaaaaaaaa", std::nullopt},       // a run of 11 characters is never cut
      {"aaaaaaaaaaa", std::nullopt},          // fewer than 12 characters
      {"aaaaaaaaaaaa", 0},                    // 12 copies of one character
      {"abcabcabc xyz", std::nullopt},        // the copies must end the text
      {"Q abcdefabcdefabcdef", std::nullopt}, // three copies of six
      {"Q abcdefabcdefabcdefabcdef", 2},      // four copies of six
      {"始めああああああああああああ", 6},    // byte offsets of multi-byte characters
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_repeated_tail(c.text), c.cut) << c.text;
}

constexpr std::string_view kTemplate =
    "{{ bos_token }}{% for message in messages %}{% if message['role'] == 'user' %}User: "
    "{% for item in message['content'] %}{% if item['type'] == 'image' %}"
    "<|IMAGE_START|><|IMAGE_PLACEHOLDER|><|IMAGE_END|>{% elif item['type'] == 'text' %}{{ item['text'] }}"
    "{% endif %}{% endfor %}\n{% endif %}{% endfor %}{% if add_generation_prompt %}Assistant:\n{% endif %}";

TEST(PaddleOcrPrompt, RendersImageThenTaskText) {
  auto prompt = render_paddle_ocr_prompt(kTemplate, "<s>", "</s>", PaddleOcrTask::Ocr);
  ASSERT_TRUE(prompt) << prompt.error().to_string();
  EXPECT_EQ(*prompt, "<s>User: <|IMAGE_START|><|IMAGE_PLACEHOLDER|><|IMAGE_END|>OCR:\nAssistant:\n");
  EXPECT_EQ(kPaddleOcrImageMarker.size(), 49u);

  const std::pair<PaddleOcrTask, std::string_view> tasks[] = {
      {PaddleOcrTask::Table, "Table Recognition:"}, {PaddleOcrTask::Formula, "Formula Recognition:"},
      {PaddleOcrTask::Chart, "Chart Recognition:"}, {PaddleOcrTask::Spotting, "Spotting:"},
      {PaddleOcrTask::Seal, "Seal Recognition:"},
  };
  for (const auto& [task, text] : tasks) {
    auto rendered = render_paddle_ocr_prompt("{{ messages[0]['content'][1]['text'] }}|{{ eos_token }}", "", "E", task);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(*rendered, std::string(text) + "|E");
  }
}

TEST(PaddleOcrPrompt, TemplateErrorsCarryTheirStage) {
  auto syntax = render_paddle_ocr_prompt("{% for %}", "", "", PaddleOcrTask::Ocr);
  ASSERT_FALSE(syntax);
  ASSERT_GE(syntax.error().chain().size(), 3u);
  EXPECT_EQ(syntax.error().chain()[0], "failed to render PaddleOCR-VL prompt from embedded chat template");
  EXPECT_EQ(syntax.error().chain()[1], "failed to parse embedded PaddleOCR-VL chat template");

  auto evaluation = render_paddle_ocr_prompt("{{ 1 // 0 }}", "", "", PaddleOcrTask::Ocr);
  ASSERT_FALSE(evaluation);
  ASSERT_GE(evaluation.error().chain().size(), 3u);
  EXPECT_EQ(evaluation.error().chain()[0], "failed to render PaddleOCR-VL prompt from embedded chat template");
  EXPECT_EQ(evaluation.error().chain()[1], "failed to evaluate embedded PaddleOCR-VL chat template");
}

}  // namespace
}  // namespace velumi::llm
