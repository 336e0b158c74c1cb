// Local generation with the real llama.cpp libraries on tiny models the test
// writes: structure (counts, ids, where generation stops), never golden text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log/log.h"
#include "base/tests/scratch_dir.h"
#include "llm/local/llama_model.h"
#include "llm/testing/llama_test_runtime.h"
#include "llm/testing/tiny_gguf.h"

namespace velumi::llm {
namespace {

namespace fs = std::filesystem;

const LlamaThreads kOneThread{1, 1};

// The function has to return a value, which rules out the ASSERT macros, and no test here can go
// on without a backend. It therefore records the reason as a test failure first and then ends the
// whole process.
SharedBackend backend() {
  auto runtime = testing::llama_test_runtime();
  if (!runtime) {
    ADD_FAILURE() << runtime.error().to_string();
    std::abort();
  }
  return (*runtime)->backend;
}

// Writes a model file and keeps the matching vocabulary, built from the same options, so tests can
// check ids against what the file holds. The path lies inside dir, so a TinyFile has to outlive
// the use of its path.
struct TinyFile {
  explicit TinyFile(const testing::TinyGgufOptions& options = {}) : vocab(testing::tiny_vocab(options)) {
    path = dir.path() / "tiny.gguf";
    auto written = testing::write_tiny_gguf(path, options);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful write.
    EXPECT_TRUE(written) << written.error().to_string();
  }
  ScratchDir dir;
  fs::path path;
  testing::TinyVocab vocab;
};

// The file and the model it claims to be are independent: the same tiny file can be loaded as any
// LocalModel, which is how the sakura case below gets different end-token behaviour from the same
// bytes. A failed load ends the process, so tests that expect a failure call LlamaModel::load
// directly.
LlamaModel load(const TinyFile& file, LocalModel as = LocalModel::qwen3_5_0_8b) {
  auto model = LlamaModel::load(file.path.string(), as, true, backend(), kOneThread);
  if (!model) {
    ADD_FAILURE() << model.error().to_string();
    std::abort();
  }
  return std::move(*model);
}

// The result is dereferenced without a check, so pass only text that the tiny vocabulary can
// tokenize.
std::vector<LlamaToken> prompt_tokens(const LlamaModel& model, std::string_view text) {
  return *model.handle().tokenize(text, AddBos::Always);
}

// A temperature of 0 makes the sampler chain end in "greedy" instead of "temp" and "dist", so the
// highest logit wins and the seed plays no part. The other parameters keep their defaults.
GenerationParams greedy(std::uint64_t max_tokens) {
  GenerationParams params;
  params.max_tokens = max_tokens;
  params.temperature = 0;
  return params;
}

TEST(LlamaGeneration, EverySamplingPresetGeneratesWithinTheLimit) {
  TinyFile file;
  const LlamaModel model = load(file);
  const auto prompt = prompt_tokens(model, "1. Hello there\n2. Good morning");
  const struct {
    const char* name;
    GenerationParams params;
  } rows[] = {
      {"default", sampling_preset(LocalModel::vntl_llama3_8b_v2)},
      {"lfm", sampling_preset(LocalModel::lfm2_5_1_2b_instruct)},
      {"sugoi", sampling_preset(LocalModel::sugoi_14b_ultra)},
      {"gemma", sampling_preset(LocalModel::gemma4_e2b_it)},
      {"qwen3.5", sampling_preset(LocalModel::qwen3_5_2b)},
      {"qwen3.6", sampling_preset(LocalModel::qwen3_6_27b)},
      {"greedy", greedy(0)},
  };
  // Copied by value because the limit is overwritten: the presets' 1000 and the 0 given to greedy
  // both become 16.
  for (auto row : rows) {
    row.params.max_tokens = 16;
    auto run = generate_tokens(model.handle(), *model.backend(), prompt, row.params, model.eos_token(), kOneThread);
    ASSERT_TRUE(run) << row.name << ": " << run.error().to_string();
    EXPECT_LE(run->tokens.size(), 16u) << row.name;
    // There are only two ways to finish: an end token, or the full 16 tokens. A shorter run that
    // does not report an end is a failure.
    if (!run->stopped_at_end) {
      EXPECT_EQ(run->tokens.size(), 16u) << row.name;
    }
    for (LlamaToken t : run->tokens) {
      EXPECT_TRUE(t >= 0 && t < file.vocab.size) << row.name << " token " << t;
      EXPECT_FALSE(model.handle().is_eog_token(t)) << row.name << ": an end token never reaches the reply";
    }
    // Counts the prompt alone, without the generated tokens.
    EXPECT_EQ(run->prompt_tokens, prompt.size());

    // The same seed and parameters give the same tokens.
    auto again = generate_tokens(model.handle(), *model.backend(), prompt, row.params, model.eos_token(), kOneThread);
    // The second call shares the model and backend with the first, so equal tokens also show that
    // the first run left nothing behind that changes sampling.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->tokens, run->tokens) << row.name;
  }
}

TEST(LlamaGeneration, ChatReplyThroughTheModelsTemplate) {
  TinyFile file;
  const LlamaModel model = load(file);
  EXPECT_EQ(model.chat_template(), testing::kTinyChatTemplate);
  EXPECT_EQ(model.bos_text(), "<s>");
  EXPECT_EQ(model.eos_text(), "</s>");
  // The end token has to be the one written into the file; the sakura case below shows a model for
  // which the file is not asked.
  EXPECT_EQ(model.eos_token(), file.vocab.eos);

  GenerationParams params = sampling_preset(LocalModel::qwen3_5_0_8b);
  params.max_tokens = 8;
  auto reply = model.generate("<1>Hello</1>", params, Language::french, std::nullopt);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_LE(reply->size(), 8u * 12);  // at most 8 token texts, none longer than a control token

  // A limit of 0 is a valid request that gives an empty reply, not an error.
  params.max_tokens = 0;
  EXPECT_EQ(*model.generate("<1>Hello</1>", params, Language::french, std::nullopt), "");
}

// With an all-zero output projection every logit is 0: greedy picks token 0,
// and a presence penalty moves it one token further each step (0, 1, 2, …),
// which lays out exactly what the test wants generated.
TEST(LlamaGeneration, StopsAtTheLimitAtEndOfGenerationAndAtTheFirstToken) {
  // The position in `leading` is the token id, so "a" is 0 and "b" is 1. In "end of generation"
  // the picks are 0, 1 and then 2, which is the end token: two tokens are kept, the run counts as
  // stopped, and the limit of 10 is never reached. "first token ends" needs no penalty because its
  // first pick, 0, already ends the run.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::int32_t>> leading;
    float presence;
    std::uint64_t max_tokens;
    std::size_t generated;
    bool stopped;
    std::string text;
  } rows[] = {
      {"limit", {{"a", 1}, {"b", 1}, {"c", 1}}, 1.0f, 2, 2, false, "ab"},
      {"limit of one", {{"a", 1}, {"b", 1}}, 1.0f, 1, 1, false, "a"},
      {"end of generation", {{"a", 1}, {"b", 1}, {"<|endoftext|>", 3}}, 1.0f, 10, 2, true, "ab"},
      {"first token ends", {{"<|endoftext|>", 3}}, 0.0f, 10, 0, true, ""},
      {"character split over byte tokens", {{"\xC3", 1}, {"\xA9", 1}, {"<|endoftext|>", 3}}, 1.0f, 10, 2, true,
       "\xC3\xA9"},
      // A token whose text is empty adds nothing and does not fail the reply.
      {"empty token text", {{"<unused0>", 5}, {"x", 1}}, 1.0f, 2, 2, false, "x"},
      // Chat markers are tokens, never text of the reply.
      {"control token adds no text", {{"a", 1}, {"<|marker|>", 3}, {"b", 1}}, 1.0f, 3, 3, false, "ab"},
      {"end of turn", {{"a", 1}, {"<|eot_id|>", 3}, {"b", 1}}, 1.0f, 10, 1, true, "a"},
  };
  for (const auto& row : rows) {
    testing::TinyGgufOptions options;
    options.zero_output = true;
    options.leading_tokens = row.leading;
    TinyFile file(options);
    const LlamaModel model = load(file);
    GenerationParams params = greedy(row.max_tokens);
    params.presence_penalty = row.presence;
    // The presence penalty looks only at this window. With a window of 0 it would do nothing, and
    // greedy would pick token 0 at each step.
    params.repeat_last_n = 64;
    // Installed after loading and just before the run, with a new sink for each row, so a warning
    // from an earlier row cannot satisfy the check below.
    auto log = std::make_shared<log::CaptureSink>();
    log::SinkGuard guard(log);
    auto run = generate_tokens(model.handle(), *model.backend(), prompt_tokens(model, "hi"), params,
                               model.eos_token(), kOneThread);
    ASSERT_TRUE(run) << row.name << ": " << run.error().to_string();
    EXPECT_EQ(run->tokens.size(), row.generated) << row.name;
    EXPECT_EQ(run->stopped_at_end, row.stopped) << row.name;
    EXPECT_EQ(run->text, row.text) << row.name;
    // Confirms the staircase the rows rely on. The control token is included: it takes its place
    // in the ids and in the count although it adds no text.
    for (std::size_t i = 0; i < run->tokens.size(); ++i) EXPECT_EQ(run->tokens[i], static_cast<LlamaToken>(i));
    // Comparing two bools checks both directions: the warning must appear when nothing was
    // generated and must be absent otherwise.
    EXPECT_EQ(log->contains(log::Level::warn, "Early stopping: EOS/EOG token generated at end of prompt"),
              row.generated == 0)
        << row.name;
  }
}

// The flag is already set when the run starts. The result must be an error and not an empty
// success, both from generate_tokens and through model.generate, which has to pass the flag on and
// leave the error text unchanged.
TEST(LlamaGeneration, ASetCancelFlagEndsTheRunWithCancelled) {
  TinyFile file;
  const LlamaModel model = load(file);
  const std::atomic<bool> cancel{true};
  auto run = generate_tokens(model.handle(), *model.backend(), prompt_tokens(model, "hi"), greedy(50),
                             model.eos_token(), kOneThread, &cancel);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().to_string(), "cancelled");
  auto reply = model.generate("[1]Hello", greedy(50), Language::french, std::nullopt, &cancel);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "cancelled");
}

// The end token passed as an argument counts even if the vocabulary treats it as ordinary text.
// Without it the run would go on to "c", because the limit is 10.
TEST(LlamaGeneration, TheModelsEosTokenEndsGeneration) {
  testing::TinyGgufOptions options;
  options.zero_output = true;
  options.leading_tokens = {{"a", 1}, {"b", 1}, {"c", 1}};
  TinyFile file(options);
  const LlamaModel model = load(file);
  GenerationParams params = greedy(10);
  params.presence_penalty = 1.0f;
  params.repeat_last_n = 64;
  // Token 1 ("b") named as the end token: "a" is generated, then it stops.
  auto run = generate_tokens(model.handle(), *model.backend(), prompt_tokens(model, "hi"), params, 1, kOneThread);
  ASSERT_TRUE(run);
  // The end token itself is left out of the tokens, so only id 0 remains.
  EXPECT_EQ(run->tokens, std::vector<LlamaToken>{0});
  EXPECT_TRUE(run->stopped_at_end);
  EXPECT_EQ(run->text, "a");

  // Loaded as this model, the same file reports a fixed end token instead of the one in its
  // metadata. Ids in the tiny file are far smaller, so the text falls back to the id in decimal.
  const LlamaModel sakura = load(file, LocalModel::sakura_1_5b_qwen2_5_v1_0);
  EXPECT_EQ(sakura.eos_token(), 151645);
  EXPECT_EQ(sakura.eos_text(), "151645");  // not in this vocabulary: its id
}

TEST(LlamaGeneration, RefusesWhatCannotRun) {
  TinyFile file;
  const LlamaModel model = load(file);
  const auto prompt = prompt_tokens(model, "hi");
  // 2^32 is 4294967296, one more than a 32-bit unsigned integer can hold, so the limit alone is
  // too large before the prompt is counted.
  GenerationParams params = greedy(std::uint64_t{1} << 32);
  auto huge = generate_tokens(model.handle(), *model.backend(), prompt, params, model.eos_token(), kOneThread);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().to_string(), "context size exceeds u32");
  // Back to a small limit, so that the size check passes and the empty prompt is what gets
  // refused.
  params.max_tokens = 4;
  auto none = generate_tokens(model.handle(), *model.backend(), {}, params, model.eos_token(), kOneThread);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "prompt produced no tokens");
}

// The template may be stored under either of two metadata keys: the default options write one and
// this test writes the other. With neither, loading fails, and the message puts its own prefix
// before the text of MetaValError, where -1 is what llama.cpp returned for the missing key.
TEST(LlamaModel, ReadsEitherTemplateKeyAndFailsWithoutOne) {
  testing::TinyGgufOptions second_key;
  second_key.chat_template_key = "tokenizer.chat_template";
  TinyFile with_second(second_key);
  EXPECT_EQ(load(with_second).chat_template(), testing::kTinyChatTemplate);

  testing::TinyGgufOptions none;
  none.chat_template_key = std::nullopt;
  TinyFile without(none);
  auto model = LlamaModel::load(without.path.string(), LocalModel::qwen3_5_0_8b, true, backend(), kOneThread);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().to_string(),
            "missing chat template in GGUF metadata: Negative return value. Likely due to a missing index or key. "
            "Got return value: -1");

  // The directory exists and only the file is missing. llama.cpp then returns a null model, and
  // the error adds the path in front of that text.
  auto absent = LlamaModel::load((without.dir.path() / "absent.gguf").string(), LocalModel::qwen3_5_0_8b, true,
                                 backend(), kOneThread);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().to_string(),
            fmt::format("unable to load model from `{}`: null result from llama cpp",
                        (without.dir.path() / "absent.gguf").string()));
}

// Builds the real chain and reads the sampler names back in the order they are applied, so both
// the choice and the order of samplers are fixed here.
TEST(SamplerChain, FollowsTheParameters) {
  TinyFile file;
  const LlamaModel model = load(file);
  auto names = [&](const GenerationParams& params) {
    return SamplerChain::build(sampler_list(model.handle(), params)).names();
  };
  using Names = std::vector<std::string>;
  GenerationParams p = greedy(1);
  EXPECT_EQ(names(p), Names{"greedy"});
  // A "?" marks a sampler llama.cpp built as a no-op: a presence penalty
  // over an empty window, a temperature of 1, a top-p of 1.
  p.repeat_penalty = 1.1f;
  p.repeat_last_n = 0;
  p.presence_penalty = 1.5f;
  EXPECT_EQ(names(p), (Names{"?penalties", "greedy"}));
  p.repeat_last_n = 64;
  EXPECT_EQ(names(p), (Names{"penalties", "greedy"}));
  EXPECT_EQ(names(sampling_preset(LocalModel::vntl_llama3_8b_v2)), (Names{"penalties", "temp", "dist"}));
  EXPECT_EQ(names(sampling_preset(LocalModel::gemma4_12b_it)), (Names{"penalties", "temp", "dist"}));
  EXPECT_EQ(names(sampling_preset(LocalModel::lfm2_5_1_2b_instruct)), (Names{"penalties", "top-k", "temp", "dist"}));
  EXPECT_EQ(names(sampling_preset(LocalModel::sugoi_32b_ultra)),
            (Names{"penalties", "top-k", "top-p", "min-p", "temp", "dist"}));
  EXPECT_EQ(names(sampling_preset(LocalModel::gemma4_e4b_it)), (Names{"top-k", "top-p", "?temp", "dist"}));
  // A top-p or temperature of 1 still gets its place in the chain, marked "?", while an unset
  // parameter has no entry at all, as with min-p here.
  EXPECT_EQ(names(sampling_preset(LocalModel::qwen3_5_9b)),
            (Names{"penalties", "top-k", "?top-p", "?temp", "dist"}));
  EXPECT_EQ(names(sampling_preset(LocalModel::qwen3_6_35b_a3b)),
            (Names{"penalties", "top-k", "top-p", "temp", "dist"}));
  // Starts from new parameters, so the penalties set above do not carry over. Any temperature
  // above 0 replaces "greedy" with "temp" and "dist". A top_k of 0 and a min_p of 0.0 are left out
  // completely, unlike the "?" entries, and only top-p remains in front.
  p = greedy(1);
  p.temperature = 0.5;
  p.top_k = 0;
  p.min_p = 0.0;
  p.top_p = 0.3;
  EXPECT_EQ(names(p), (Names{"top-p", "temp", "dist"}));
}

// A new LocalModel is covered as soon as all() lists it. The temperature must be above 0, so no
// preset falls back to greedy, and the window of 64 lets the penalties of a preset take effect.
TEST(SamplingPreset, CoversEveryLocalModel) {
  for (LocalModel model : LocalModel::all()) {
    const GenerationParams p = sampling_preset(model);
    EXPECT_EQ(p.max_tokens, 1000u) << model.id();
    EXPECT_EQ(p.seed, 299792458u) << model.id();
    EXPECT_EQ(p.repeat_last_n, 64u) << model.id();
    EXPECT_GT(p.temperature, 0) << model.id();
  }
  const GenerationParams qwen = sampling_preset(LocalModel::qwen3_6_27b_uncensored);
  EXPECT_EQ(qwen.temperature, 0.7);
  // Comparing an optional with a plain value fails if it is unset, so this also checks that the
  // preset sets it.
  EXPECT_EQ(qwen.top_k, 20u);
  EXPECT_EQ(qwen.top_p, 0.8);
  EXPECT_EQ(qwen.min_p, 0.0);
  EXPECT_EQ(qwen.presence_penalty, 1.5f);
  const GenerationParams gemma12 = sampling_preset(LocalModel::gemma4_12b_it);
  EXPECT_EQ(gemma12.temperature, 0.1);
  // Unset rather than 0, which agrees with the chain expected above for this model, where no
  // "top-k" appears.
  EXPECT_FALSE(gemma12.top_k);
  EXPECT_EQ(gemma12.repeat_penalty, 1.1f);
}

}  // namespace
}  // namespace velumi::llm
