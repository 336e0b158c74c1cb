// Local generation through our llama.cpp binding on the tiny test model
// (llama architecture, 2 layers, n_embd 64; llm/testing/tiny_gguf.h):
// prompt processing and generation in tokens/s with 1 and 4 threads and with
// the count the binding chooses (argument 0: llama.cpp's default of 4 cut to
// the CPUs the process may run on; compare under `taskset -c 0`, `-c 0,1`
// and `-c 0-3`, where 4 is what every generation used before), and
// the binding's own cost per generated token next to the same llama.cpp
// calls made directly through the function addresses in the same run.
//
//   cmake -S . -B build -DVELUMI_BENCH=ON && cmake --build build --target llama_bench
//   build/bench/llama_bench
//
// The tiny model makes llama.cpp's own work per token small, so the binding
// overhead shows as clearly as it ever can; on real models it vanishes.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/cpu/allowed_cpus.h"
#include "llm/local/llama_model.h"
#include "llm/local/thread_count.h"
#include "llm/sys/runtime_libraries.h"
#include "llm/testing/llama_test_runtime.h"
#include "llm/testing/tiny_gguf.h"

namespace {

using namespace velumi;
using namespace velumi::llm;
namespace abi = velumi::llm::sys::abi;

constexpr int kPromptTokens = 128;
constexpr int kGeneratedTokens = 64;

struct Bench {
  SharedBackend backend;
  std::filesystem::path dir;
  std::unique_ptr<LlamaModelHandle> model;
  std::vector<LlamaToken> prompt;
  testing::TinyVocab vocab;
};

Bench& bench() {
  static Bench* b = [] {
    auto runtime = testing::llama_test_runtime();
    if (!runtime) {
      std::fprintf(stderr, "%s\n", runtime.error().to_string().c_str());
      std::exit(1);
    }
    auto* out = new Bench();
    out->backend = (*runtime)->backend;
    out->dir = (*runtime)->data_root / "bench";
    std::filesystem::create_directories(out->dir);
    const auto path = out->dir / "tiny.gguf";
    if (!testing::write_tiny_gguf(path)) std::exit(1);
    out->vocab = testing::tiny_vocab();
    auto model = LlamaModelHandle::load_from_file(*out->backend, path, LlamaModelParams::defaults().with_n_gpu_layers(0));
    if (!model) std::exit(1);
    out->model = std::make_unique<LlamaModelHandle>(std::move(*model));
    for (int i = 0; i < kPromptTokens; ++i) out->prompt.push_back(out->vocab.first_byte + 32 + (i * 7) % 90);
    return out;
  }();
  return *b;
}

// `threads` 0: the count the binding chooses.
LlamaContext make_context(int threads) {
  Bench& b = bench();  // binds the runtime first
  auto params = LlamaContextParams::defaults();
  params.raw.n_ctx = 256;
  params.raw.n_batch = kPromptTokens;
  params.raw.n_ubatch = kPromptTokens;
  params.raw.n_threads = params.raw.n_threads_batch =
      thread_count(threads > 0 ? std::optional(threads) : std::nullopt, params.raw.n_threads, cpu::allowed_cpu_count());
  auto context = b.model->new_context(*b.backend, params);
  if (!context) std::exit(1);
  return std::move(*context);
}

void clear_memory(const LlamaContext& context) {
  const auto& fns = sys::runtime_libraries().llama;
  fns.llama_memory_clear(fns.llama_get_memory(context.raw()), true);
}

void decode_prompt(LlamaContext& context, LlamaBatch& batch) {
  const LlamaSeqId seq[] = {0};
  batch.clear();
  for (int i = 0; i < kPromptTokens; ++i) (void)batch.add(bench().prompt[i], i, seq, i + 1 == kPromptTokens);
  if (!context.decode(batch)) std::exit(1);
}

void BM_PromptProcessing(benchmark::State& state) {
  auto context = make_context(static_cast<int>(state.range(0)));
  LlamaBatch batch(kPromptTokens, 1);
  for (auto _ : state) {
    clear_memory(context);
    decode_prompt(context, batch);
  }
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPromptTokens, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PromptProcessing)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The generation loop as `generate_tokens` runs it: accept, token text, one-token decode, sample.
void BM_Generation(benchmark::State& state) {
  auto context = make_context(static_cast<int>(state.range(0)));
  LlamaBatch prompt_batch(kPromptTokens, 1);
  LlamaBatch batch(1, 1);
  GenerationParams params;
  params.temperature = 0;
  const LlamaSeqId seq[] = {0};
  std::int64_t generated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_memory(context);
    decode_prompt(context, prompt_batch);
    SamplerChain chain = SamplerChain::build(sampler_list(*bench().model, params));
    LlamaToken token = chain.sample(context, kPromptTokens - 1);
    Utf8StreamDecoder decoder;
    std::string text;
    state.ResumeTiming();
    for (int i = 0; i < kGeneratedTokens; ++i) {
      chain.accept(token);
      if (auto text_of = bench().model->token_to_piece(token, decoder, true, std::nullopt)) text += *text_of;
      batch.clear();
      (void)batch.add(token, kPromptTokens + i, seq, true);
      if (!context.decode(batch)) std::exit(1);
      token = chain.sample(context, 0);
    }
    generated += kGeneratedTokens;
    benchmark::DoNotOptimize(text);
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(generated), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Generation)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The binding's overhead per generated token: the per-token calls through
// our handles (token text with its UTF-8 decoder and retry, batch add with its
// checks, decode with the logits list copy, accept, sample) against the
// same llama.cpp calls made directly through addresses from dlsym, 1 thread.
// Back to just the prompt (untimed) when the context is full.
void restart_when_full(benchmark::State& state, LlamaContext& context, LlamaBatch& prompt_batch, int& position,
                       std::string& text) {
  if (position < 255) return;
  state.PauseTiming();
  clear_memory(context);
  decode_prompt(context, prompt_batch);
  position = kPromptTokens;
  text.clear();
  state.ResumeTiming();
}

template <class Fn>
Fn direct(const char* name) {
  void* library = dlopen("libllama.v0.9.0.so", RTLD_NOW | RTLD_NOLOAD);
  void* address = library ? dlsym(library, name) : nullptr;
  if (!address) std::exit(1);
  return reinterpret_cast<Fn>(address);
}

void BM_TokenStep_Binding(benchmark::State& state) {
  auto context = make_context(1);
  LlamaBatch prompt_batch(kPromptTokens, 1);
  LlamaBatch batch(1, 1);
  GenerationParams params;
  const LlamaSeqId seq[] = {0};
  SamplerChain chain = SamplerChain::build(sampler_list(*bench().model, params));
  Utf8StreamDecoder decoder;
  std::string text;
  int position = kPromptTokens;
  clear_memory(context);
  decode_prompt(context, prompt_batch);
  LlamaToken token = chain.sample(context, kPromptTokens - 1);
  for (auto _ : state) {
    restart_when_full(state, context, prompt_batch, position, text);
    chain.accept(token);
    if (auto text_of = bench().model->token_to_piece(token, decoder, true, std::nullopt)) text += *text_of;
    batch.clear();
    (void)batch.add(token, position++, seq, true);
    if (!context.decode(batch)) std::exit(1);
    token = chain.sample(context, 0);
  }
  benchmark::DoNotOptimize(text);
}
BENCHMARK(BM_TokenStep_Binding)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TokenStep_Direct(benchmark::State& state) {
  using Decode = std::int32_t (*)(abi::llama_context*, abi::llama_batch);
  using TokenText = std::int32_t (*)(const abi::llama_vocab*, abi::llama_token, char*, std::int32_t, std::int32_t, bool);
  using Accept = void (*)(abi::llama_sampler*, abi::llama_token);
  using Sample = abi::llama_token (*)(abi::llama_sampler*, abi::llama_context*, std::int32_t);
  using BatchInit = abi::llama_batch (*)(std::int32_t, std::int32_t, std::int32_t);
  using BatchFree = void (*)(abi::llama_batch);
  const auto decode = direct<Decode>("llama_decode");
  const auto token_text = direct<TokenText>("llama_token_to_piece");
  const auto accept = direct<Accept>("llama_sampler_accept");
  const auto sample = direct<Sample>("llama_sampler_sample");
  const auto batch_init = direct<BatchInit>("llama_batch_init");
  const auto batch_free = direct<BatchFree>("llama_batch_free");

  auto context = make_context(1);
  LlamaBatch prompt_batch(kPromptTokens, 1);
  GenerationParams params;
  SamplerChain chain = SamplerChain::build(sampler_list(*bench().model, params));
  const abi::llama_vocab* vocab = bench().model->vocab();
  abi::llama_batch batch = batch_init(1, 0, 1);
  std::string text;
  char buffer[64];
  int position = kPromptTokens;
  clear_memory(context);
  decode_prompt(context, prompt_batch);
  abi::llama_token token = sample(chain.raw(), context.raw(), kPromptTokens - 1);
  for (auto _ : state) {
    restart_when_full(state, context, prompt_batch, position, text);
    accept(chain.raw(), token);
    const std::int32_t n = token_text(vocab, token, buffer, sizeof(buffer), 0, true);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    batch.n_tokens = 1;
    batch.token[0] = token;
    batch.pos[0] = position++;
    batch.n_seq_id[0] = 1;
    batch.seq_id[0][0] = 0;
    batch.logits[0] = 1;
    if (decode(context.raw(), batch) != 0) std::exit(1);
    token = sample(chain.raw(), context.raw(), 0);
  }
  batch_free(batch);
  benchmark::DoNotOptimize(text);
}
BENCHMARK(BM_TokenStep_Direct)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The wrapper alone, without llama.cpp's decode: a token's text through
// the handle vs the raw call, for a one-byte token and for a 12-byte
// control token (longer than the first 8-byte buffer: one retry).
LlamaToken text_token(const benchmark::State& state) {
  return state.range(0) == 0 ? bench().vocab.first_byte + 'a' : bench().vocab.im_start;
}

void BM_TokenText_Binding(benchmark::State& state) {
  Utf8StreamDecoder decoder;
  const LlamaToken token = text_token(state);
  for (auto _ : state) benchmark::DoNotOptimize(bench().model->token_to_piece(token, decoder, true, std::nullopt));
}
BENCHMARK(BM_TokenText_Binding)->Arg(0)->Arg(1);

void BM_TokenText_Direct(benchmark::State& state) {
  using TokenText = std::int32_t (*)(const abi::llama_vocab*, abi::llama_token, char*, std::int32_t, std::int32_t, bool);
  const auto token_text = direct<TokenText>("llama_token_to_piece");
  const abi::llama_vocab* vocab = bench().model->vocab();
  const LlamaToken token = text_token(state);
  char buffer[64];
  for (auto _ : state) {
    const std::int32_t n = token_text(vocab, token, buffer, sizeof(buffer), 0, true);
    benchmark::DoNotOptimize(std::string(buffer, static_cast<std::size_t>(n)));
  }
}
BENCHMARK(BM_TokenText_Direct)->Arg(0)->Arg(1);

}  // namespace
