// The vision-language recogniser's cost per crop beyond llama.cpp's own
// work: `PaddleOcrVl::infer_one` (bitmap, prompt rendered through the chat
// template, multimodal tokenising, a context and sampler per crop, the
// repetition check per token) next to the text generation loop over the
// same prompt tokens and the same number of generated tokens, interleaved
// in one run. The runtime is the real llama.cpp text side with the scripted
// libmtmd of the tests (app/tests/multimodal), whose image chunk is a run of
// byte tokens; no projector encoder runs, so the figure is the recogniser's
// own overhead, which a real projector's image encoding only dilutes.
//
//   cmake -S . -B build -DVELUMI_BENCH=ON -DVELUMI_TESTS=ON && cmake --build build --target paddle_ocr_bench
//   build/bench/paddle_ocr_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/tests/multimodal/multimodal_runtime.h"
#include "llm/paddleocr_vl/ocr_prompt.h"
#include "llm/paddleocr_vl/paddle_ocr_vl.h"

namespace {

using namespace velumi;
using namespace velumi::llm;

constexpr std::size_t kNewTokens = 16;
constexpr llm::LlamaThreads kOneThread{1, 1};

struct Bench {
  std::unique_ptr<PaddleOcrVl> ocr;
  std::unique_ptr<LlamaModelHandle> model;
  std::vector<LlamaToken> prompt;  // what the fake makes of the crop's prompt
  image::DecodedImage crop;
  LlamaToken eos = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

Bench& bench() {
  static Bench* b = [] {
    auto& rt = app::testing::MultimodalRuntime::shared();
    if (!rt.setup_error().empty()) die(rt.setup_error());
    // Token 0 renders to nothing and is always the greedy pick: both sides
    // generate exactly kNewTokens tokens, with no stop and no repetition cut.
    auto options = app::testing::MultimodalRuntime::ocr_model_options();
    options.zero_output = true;
    options.leading_tokens = {{"<unused0>", 5}};
    auto path = rt.write_model("bench.gguf", options);
    if (!path) die(path.error().to_string());
    auto* out = new Bench();
    auto ocr = PaddleOcrVl::load(*rt.runtime(), *path, rt.projector_path(), true, rt.backend(), kOneThread);
    if (!ocr) die(ocr.error().to_string());
    out->ocr = std::make_unique<PaddleOcrVl>(std::move(*ocr));
    auto model = LlamaModelHandle::load_from_file(*rt.backend(), *path, LlamaModelParams::defaults());
    if (!model) die("model");
    out->model = std::make_unique<LlamaModelHandle>(std::move(*model));
    out->eos = out->model->token_eos();
    // A 64 × 32 crop: 32 image tokens in the fake.
    out->crop = image::DecodedImage{64, 32, image::kRgba8, std::vector<std::uint8_t>(64 * 32 * 4, 128)};

    auto prompt = render_paddle_ocr_prompt(out->ocr->chat_template(), out->ocr->bos_text(), out->ocr->eos_text(),
                                           PaddleOcrTask::Ocr);
    if (!prompt) die(prompt.error().to_string());
    const std::size_t at = prompt->find(kPaddleOcrImageMarker);
    auto before = out->model->tokenize(prompt->substr(0, at), AddBos::Never);
    auto after = out->model->tokenize(prompt->substr(at + kPaddleOcrImageMarker.size()), AddBos::Never);
    if (!before || !after) die("tokenize");
    out->prompt = *before;
    out->prompt.insert(out->prompt.end(), 32, 3 + 128);  // the fake's image tokens: byte <0x80>
    out->prompt.insert(out->prompt.end(), after->begin(), after->end());
    return out;
  }();
  return *b;
}

void BM_RecogniserPerCrop(benchmark::State& state) {
  Bench& b = bench();
  const PaddleOcrOptions options{.max_new_tokens = kNewTokens, .repetition_penalty = 1.2f};
  for (auto _ : state) {
    auto result = b.ocr->infer_one(b.crop, PaddleOcrTask::Ocr, options);
    if (!result || result->token_ids.size() != kNewTokens) state.SkipWithError("recognition");
    benchmark::DoNotOptimize(result);
  }
}

void BM_GenerationLoopSameTokens(benchmark::State& state) {
  Bench& b = bench();
  GenerationParams params;
  params.max_tokens = kNewTokens;
  params.repeat_last_n = 64;
  params.repeat_penalty = 1.2f;
  for (auto _ : state) {
    auto result = generate_tokens(*b.model, *app::testing::MultimodalRuntime::shared().backend(), b.prompt, params,
                                  b.eos, kOneThread);
    if (!result || result->tokens.size() != kNewTokens) state.SkipWithError("generation");
    benchmark::DoNotOptimize(result);
  }
}

// Interleaved: each pair runs back to back, so load on the machine hits both.
BENCHMARK(BM_GenerationLoopSameTokens)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RecogniserPerCrop)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

namespace {

// The prompt alone: template compiled in a fresh environment and rendered.
void BM_PromptRender(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto prompt = velumi::llm::render_paddle_ocr_prompt(b.ocr->chat_template(), b.ocr->bos_text(),
                                                        b.ocr->eos_text(), velumi::llm::PaddleOcrTask::Ocr);
    benchmark::DoNotOptimize(prompt);
  }
}
BENCHMARK(BM_PromptRender)->Unit(benchmark::kMicrosecond);

}  // namespace
