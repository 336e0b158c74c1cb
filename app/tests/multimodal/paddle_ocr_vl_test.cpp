// The vision-language recogniser on the real llama.cpp text side with a
// scripted libmtmd: the calls it makes per crop and what it releases, the
// results it returns (counts, sizes, cut repetitions, stop tokens), and
// every failure of loading and of one crop, each with its message.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/tests/multimodal/multimodal_runtime.h"
#include "base/cpu/allowed_cpus.h"
#include "base/log/log.h"
#include "base/tests/one_cpu_thread.h"
#include "base/text/unicode_trim.h"
#include "llm/paddleocr_vl/paddle_ocr_vl.h"
#include "llm/sys/runtime_libraries.h"

namespace velumi::llm {
namespace {

using app::testing::MultimodalRuntime;

constexpr LlamaThreads kOneThread{1, 1};

// A setting of the fake libmtmd and the error it must lead to.
struct ScriptedFailure {
  std::string_view key;
  int value;
  std::string_view error;
};

class PaddleOcrVlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rt().setup_error(), "");
    rt().fake().reset();
  }
  static MultimodalRuntime& rt() { return MultimodalRuntime::shared(); }

  static Result<PaddleOcrVl> load(const std::filesystem::path& model) {
    return PaddleOcrVl::load(*rt().runtime(), model, rt().projector_path(), true, rt().backend(), kOneThread);
  }
  static Result<PaddleOcrVl> load() { return load(rt().model_path()); }

  // A w × h crop whose pixels are all `value`.
  static image::DecodedImage crop(std::uint32_t w, std::uint32_t h, std::uint8_t value = 100,
                                  image::PixelFormat format = image::kRgba8) {
    return image::DecodedImage{w, h, format, std::vector<std::uint8_t>(std::size_t{w} * h * format.bytes_per_pixel(),
                                                                       value)};
  }

  static std::string error_of(const auto& result) { return result ? std::string() : result.error().to_string(); }
};

TEST_F(PaddleOcrVlTest, LoadsAndReadsEachCropWithItsOwnObjects) {
  auto ocr = load();
  ASSERT_TRUE(ocr) << error_of(ocr);
  EXPECT_EQ(ocr->chat_template(), app::testing::kOcrChatTemplate);
  EXPECT_EQ(ocr->bos_text(), "<s>");
  EXPECT_EQ(ocr->eos_text(), "<|im_end|>");
  const std::string marker = "<|IMAGE_START|><|IMAGE_PLACEHOLDER|><|IMAGE_END|>";
  // The projector computes on the CPUs this process may use.
  EXPECT_EQ(rt().fake().log(), "context_params_default;init_from_file(" + rt().projector_path().string() +
                                   ",gpu=0,timings=0,threads=" + std::to_string(cpu::allowed_cpu_count()) +
                                   ",marker=" + marker + ");support_vision");
  EXPECT_EQ(rt().fake().live(), 1);

  auto capture = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(capture);
  rt().fake().reset();
  // 16 × 8 RGBA: 2 image tokens; 9 × 17 grey: 6. The bitmaps hold RGB
  // (alpha dropped, grey repeated): their means are 20 and 30.
  image::DecodedImage rgba = crop(16, 8);
  for (std::size_t i = 0; i < rgba.pixels.size(); i += 4)
    rgba.pixels[i] = 10, rgba.pixels[i + 1] = 20, rgba.pixels[i + 2] = 30, rgba.pixels[i + 3] = 255;
  const image::DecodedImage crops[] = {rgba, crop(9, 17, 30, image::kGrey8)};
  auto results = ocr->recognize(crops, PaddleOcrTask::Ocr, 6);
  ASSERT_TRUE(results) << error_of(results);
  ASSERT_EQ(results->size(), 2u);
  const auto vocab = llm::testing::tiny_vocab(MultimodalRuntime::ocr_model_options());
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{16, 8}, {9, 17}};
  const std::size_t image_tokens[] = {2, 6};
  for (std::size_t i = 0; i < 2; ++i) {
    const PaddleOcrResult& r = (*results)[i];
    EXPECT_EQ(std::pair(r.width, r.height), sizes[i]);
    EXPECT_EQ(r.image_tokens, image_tokens[i]);
    EXPECT_EQ(r.task, PaddleOcrTask::Ocr);
    EXPECT_LE(r.token_ids.size(), 6u);
    for (std::int32_t id : r.token_ids) {
      EXPECT_GE(id, 0);
      EXPECT_LT(id, vocab.size);
      EXPECT_NE(id, vocab.eos);
    }
    EXPECT_EQ(r.text, std::string(trim_unicode_whitespace(r.text)));
  }
  // Per crop: bitmap, tokenised prompt, one evaluation of every chunk with a
  // batch as large as the largest chunk, then everything released.
  const std::string per_crop_16x8 =
      "bitmap_init(16x8,mean=20);chunks_init;tokenize(add_special=0,parse_special=1,bitmaps=1);decode_use_non_causal;"
      "eval_chunks(n_past=0,seq=0,n_batch=";
  const std::string log = rt().fake().log();
  EXPECT_TRUE(log.starts_with(per_crop_16x8)) << log;
  EXPECT_NE(log.find(";chunks_free;bitmap_free;bitmap_init(9x17,mean=30);chunks_init;"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with(";chunks_free;bitmap_free")) << log;
  EXPECT_EQ(rt().fake().live(), 1);  // only the projector context
  EXPECT_TRUE(capture->contains(log::Level::info, "paddleocr-vl batch timings"));

  // An empty list still reports its timings.
  capture->clear();
  auto none = ocr->recognize({}, PaddleOcrTask::Ocr, 6);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(capture->contains(log::Level::info, "paddleocr-vl batch timings"));

  // Dropping the recogniser releases the projector.
  { PaddleOcrVl dropped = std::move(*ocr); }
  EXPECT_EQ(rt().fake().live(), 0);
}

// Loaded where one CPU only is allowed (as `taskset -c 0` or a container's
// CPU set leave a process), the projector gets one thread, not one per CPU
// of the machine.
TEST_F(PaddleOcrVlTest, TheProjectorTakesOneThreadOnOneAllowedCpu) {
  std::string error = "not loaded";
  ASSERT_TRUE(velumi::testing::on_one_allowed_cpu([&] { error = error_of(load()); }));
  ASSERT_EQ(error, "");
  const std::string log = rt().fake().log();
  EXPECT_NE(log.find(",gpu=0,timings=0,threads=1,marker="), std::string::npos) << log;
}

TEST_F(PaddleOcrVlTest, TokenLimitStopTokensAndTheRepetitionCut) {
  auto ocr = load();
  ASSERT_TRUE(ocr) << error_of(ocr);
  const image::DecodedImage one[] = {crop(8, 8)};

  // No new tokens: the prompt is still evaluated, nothing generated.
  rt().fake().reset();
  auto nothing = ocr->recognize(one, PaddleOcrTask::Table, 0);
  ASSERT_TRUE(nothing) << error_of(nothing);
  EXPECT_EQ((*nothing)[0].text, "");
  EXPECT_TRUE((*nothing)[0].token_ids.empty());
  EXPECT_NE(rt().fake().log().find("eval_chunks("), std::string::npos);

  // A model whose every logit is 0 picks token 0 greedily, over and over.
  // Token 0 "ab": the sixth copy completes 12 characters of repetition, and
  // the cut takes every copy with its tokens.
  auto options = MultimodalRuntime::ocr_model_options();
  options.zero_output = true;
  options.leading_tokens = {{"ab", 1}};
  auto repeating_path = rt().write_model("repeating.gguf", options);
  ASSERT_TRUE(repeating_path);
  auto repeating = load(*repeating_path);
  ASSERT_TRUE(repeating) << error_of(repeating);
  const PaddleOcrOptions greedy{.max_new_tokens = 50, .repetition_penalty = 1.0f};
  auto cut = repeating->infer_one(one[0], PaddleOcrTask::Ocr, greedy);
  ASSERT_TRUE(cut) << error_of(cut);
  EXPECT_EQ(cut->text, "");
  EXPECT_TRUE(cut->token_ids.empty());
  auto short_run = repeating->infer_one(one[0], PaddleOcrTask::Ocr, {.max_new_tokens = 5, .repetition_penalty = 1.0f});
  ASSERT_TRUE(short_run) << error_of(short_run);
  EXPECT_EQ(short_run->text, "ababababab");
  EXPECT_EQ(short_run->token_ids, std::vector<std::int32_t>(5, 0));

  // A first token that ends generation gives an empty text.
  options.leading_tokens = {{"<|endoftext|>", 3}};
  auto ending_path = rt().write_model("ending.gguf", options);
  ASSERT_TRUE(ending_path);
  auto ending = load(*ending_path);
  ASSERT_TRUE(ending) << error_of(ending);
  auto empty = ending->recognize(one, PaddleOcrTask::Ocr, 20);
  ASSERT_TRUE(empty) << error_of(empty);
  EXPECT_EQ((*empty)[0].text, "");
  EXPECT_TRUE((*empty)[0].token_ids.empty());

  // A token that renders to nothing adds no text and does not fail the crop.
  options.leading_tokens = {{"<unused0>", 5}};
  auto silent_path = rt().write_model("silent.gguf", options);
  ASSERT_TRUE(silent_path);
  auto silent = load(*silent_path);
  ASSERT_TRUE(silent) << error_of(silent);
  auto quiet = silent->infer_one(one[0], PaddleOcrTask::Ocr, {.max_new_tokens = 4, .repetition_penalty = 1.2f});
  ASSERT_TRUE(quiet) << error_of(quiet);
  EXPECT_EQ(quiet->text, "");
  EXPECT_EQ(quiet->token_ids, std::vector<std::int32_t>(4, 0));
}

TEST_F(PaddleOcrVlTest, RepetitionPenaltyMustBePositiveAndFinite) {
  auto ocr = load();
  ASSERT_TRUE(ocr) << error_of(ocr);
  const image::DecodedImage one[] = {crop(4, 4)};
  const float rejected[] = {0.0f, -1.0f, std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  for (float penalty : rejected) {
    rt().fake().reset();
    auto batch = ocr->recognize_batch(one, PaddleOcrTask::Ocr, {.max_new_tokens = 2, .repetition_penalty = penalty});
    EXPECT_EQ(error_of(batch), "repetition_penalty must be a positive finite number") << penalty;
    auto single = ocr->infer_one(one[0], PaddleOcrTask::Ocr, {.max_new_tokens = 2, .repetition_penalty = penalty});
    EXPECT_EQ(error_of(single), "repetition_penalty must be a positive finite number") << penalty;
    EXPECT_EQ(rt().fake().log(), "") << "no model work before the check";
  }
  // 1 (within 2^-23) decodes greedily alone; anything else penalises first.
  auto model = LlamaModelHandle::load_from_file(*rt().backend(), rt().model_path(), LlamaModelParams::defaults());
  ASSERT_TRUE(model);
  // llama.cpp names a sampler it built switched off "?penalties": the
  // penalties must be live, over the whole context.
  const std::pair<float, std::vector<std::string>> samplers[] = {
      {1.0f, {"greedy"}},
      {1.0f + 0.5f * std::numeric_limits<float>::epsilon(), {"greedy"}},
      {1.2f, {"penalties", "greedy"}},
      {0.9f, {"penalties", "greedy"}},
  };
  for (const auto& [penalty, names] : samplers)
    EXPECT_EQ(build_ocr_sampler(*model, penalty, 300).names(), names) << penalty;
  EXPECT_EQ(build_ocr_sampler(*model, 1.2f, -1).names()[0], "?penalties") << "why the window is the context size";

  // A positive subnormal penalty passes the check.
  auto tiny = ocr->infer_one(one[0], PaddleOcrTask::Ocr,
                             {.max_new_tokens = 1, .repetition_penalty = std::numeric_limits<float>::denorm_min()});
  EXPECT_TRUE(tiny) << error_of(tiny);
}

TEST_F(PaddleOcrVlTest, FailuresOfOneCropReleaseItsObjectsAndFailTheBatch) {
  auto ocr = load();
  ASSERT_TRUE(ocr) << error_of(ocr);
  const ScriptedFailure cases[] = {
      {"bitmap_null", 1, "failed to create MTMD bitmap from image: Bitmap creation returned null"},
      {"tokenize_result", 1,
       "failed to tokenize multimodal OCR input: Number of bitmaps does not match number of markers"},
      {"tokenize_result", 2, "failed to tokenize multimodal OCR input: Image preprocessing error"},
      {"tokenize_result", 5, "failed to tokenize multimodal OCR input: Unknown error: 5"},
      {"no_chunks", 1, "multimodal tokenization produced no chunks"},
      {"negative_pos", 1, "prompt positions overflow usize"},
      {"eval_result", 7, "failed to evaluate multimodal prompt: Eval failed with code: 7"},
  };
  const image::DecodedImage two[] = {crop(8, 8), crop(8, 8)};
  for (const ScriptedFailure& c : cases) {
    rt().fake().reset();
    rt().fake().set(c.key, c.value);
    auto results = ocr->recognize(two, PaddleOcrTask::Ocr, 4);
    EXPECT_EQ(error_of(results), c.error) << c.key;
    const std::string log = rt().fake().log();
    EXPECT_EQ(log.find("bitmap_init", log.find("bitmap_init") + 1), std::string::npos) << "the second crop ran: " << log;
    EXPECT_EQ(rt().fake().live(), 1) << c.key << ": " << log;
  }

  // A template without the image marker gives a prompt without a place for the image.
  rt().fake().reset();
  auto options = MultimodalRuntime::ocr_model_options();
  options.chat_template = "<|im_start|>user\n{{ messages[0]['content'][1]['text'] }}<|im_end|>\n";
  auto no_marker_path = rt().write_model("no-marker.gguf", options);
  ASSERT_TRUE(no_marker_path);
  auto no_marker = load(*no_marker_path);
  ASSERT_TRUE(no_marker) << error_of(no_marker);
  EXPECT_EQ(error_of(no_marker->recognize(two, PaddleOcrTask::Ocr, 4)),
            "failed to tokenize multimodal OCR input: Number of bitmaps does not match number of markers");

  // A template that fails while rendering.
  options.chat_template = "{{ messages[0]['content'] | join(1, 2, 3) }}";
  auto broken_path = rt().write_model("broken.gguf", options);
  ASSERT_TRUE(broken_path);
  auto broken = load(*broken_path);
  ASSERT_TRUE(broken) << error_of(broken);
  auto rendered = broken->recognize(two, PaddleOcrTask::Ocr, 4);
  ASSERT_FALSE(rendered);
  EXPECT_TRUE(rendered.error().to_string().starts_with(
      "failed to render PaddleOCR-VL prompt from embedded chat template: failed to evaluate embedded PaddleOCR-VL "
      "chat template"))
      << rendered.error().to_string();
}

TEST_F(PaddleOcrVlTest, NonCausalProjectorsDecodeTheWholePromptAtOnce) {
  auto ocr = load();
  ASSERT_TRUE(ocr) << error_of(ocr);
  rt().fake().reset();
  rt().fake().set("non_causal", 1);
  rt().fake().set("image_tokens", 40);
  const image::DecodedImage one[] = {crop(8, 8)};
  auto results = ocr->recognize(one, PaddleOcrTask::Ocr, 3);
  ASSERT_TRUE(results) << error_of(results);
  EXPECT_EQ((*results)[0].image_tokens, 40u);
  EXPECT_NE(rt().fake().log().find("eval_chunks(n_past=0,seq=0,n_batch=40,logits_last=1)"), std::string::npos)
      << rt().fake().log();
}

TEST_F(PaddleOcrVlTest, LoadFailures) {
  // The template under the second key is found too.
  auto options = MultimodalRuntime::ocr_model_options();
  options.chat_template_key = "tokenizer.chat_template";
  auto second_key = rt().write_model("second-key.gguf", options);
  ASSERT_TRUE(second_key);
  {
    auto loaded = load(*second_key);
    ASSERT_TRUE(loaded) << error_of(loaded);
    EXPECT_EQ(loaded->chat_template(), app::testing::kOcrChatTemplate);
  }

  options.chat_template_key = std::nullopt;
  auto no_template = rt().write_model("no-template.gguf", options);
  ASSERT_TRUE(no_template);
  EXPECT_EQ(error_of(load(*no_template)),
            "missing embedded PaddleOCR-VL chat template: Negative return value. Likely due to a missing index or "
            "key. Got return value: -1");

  const auto missing_model = rt().root() / "models" / "absent.gguf";
  EXPECT_EQ(error_of(load(missing_model)),
            "unable to load model from `" + missing_model.string() + "`: null result from llama cpp");

  const ScriptedFailure cases[] = {
      {"vision", 0, "loaded PaddleOCR-VL projector does not advertise vision support"},
      {"init_null", 1, "unable to initialize multimodal projector: MTMD context initialization returned null"},
  };
  for (const ScriptedFailure& c : cases) {
    rt().fake().reset();
    rt().fake().set(c.key, c.value);
    EXPECT_EQ(error_of(load()), c.error);
    EXPECT_EQ(rt().fake().live(), 0) << "the projector is released";
  }
  rt().fake().reset();
  EXPECT_EQ(error_of(PaddleOcrVl::load(*rt().runtime(), rt().model_path(), rt().root() / "absent-mmproj.gguf", true,
                                       rt().backend(), kOneThread)),
            "unable to initialize multimodal projector: MTMD context initialization returned null");
  EXPECT_EQ(error_of(PaddleOcrVl::load(*rt().runtime(), rt().model_path(), "/tmp/\xff\xfe.gguf", true,
                                       rt().backend(), kOneThread)),
            "invalid mmproj path `/tmp/\xff\xfe.gguf`");
}

}  // namespace
}  // namespace velumi::llm
