#pragma once
// A local GGUF translation model loaded through llama.cpp, with what its
// prompts need (chat template, BOS/EOS texts, template environment, the
// catalogue entry it was loaded as), and the generation of one reply.
//
//   auto backend = VELUMI_TRY_VALUE(acquire_backend(*runtime));
//   auto model = VELUMI_TRY_VALUE(LlamaModel::load(path, LocalModel::qwen3_5_2b, cpu_only, backend));
//   auto reply = VELUMI_TRY_VALUE(model.generate(numbered_blocks, sampling_preset(model.local_model()),
//                                                Language::english, std::nullopt));
//
// Each `generate` call builds its own context, sampler chain, batches and
// UTF-8 decoder; the caller serialises use of one model (the language-model
// slot's lock).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "llm/catalog/language.h"
#include "llm/catalog/local_model.h"
#include "llm/jinja/environment.h"
#include "llm/safe/llama_handles.h"

namespace velumi::llm {

// How one reply is sampled.
struct GenerationParams {
  std::optional<std::uint64_t> top_k;  // a top-k step when present and not 0
  std::optional<double> top_p;         // a top-p step when present
  std::optional<double> min_p;         // a min-p step when present and above 0
  std::uint64_t max_tokens = 0;        // 0 generates nothing
  double temperature = 0;              // 0 or less: greedy
  std::uint64_t seed = 0;
  std::uint64_t repeat_last_n = 0;
  float repeat_penalty = 1.0f;
  float presence_penalty = 0.0f;
};

// The sampling preset of a local model (max_tokens 1000, seed 299792458,
// repeat_last_n 64; temperature, top-k/p, min-p and penalties by family).
GenerationParams sampling_preset(LocalModel model);

// The samplers of a chain for `params`, in chain order: penalties (when
// active), then greedy alone, or top-k, top-p, min-p, temperature, dist.
SamplerList sampler_list(const LlamaModelHandle& model, const GenerationParams& params);

// Thread counts for contexts. `VELUMI_LLM_THREADS` (a positive number) sets
// both when `threads` is absent; an absent count is llama.cpp's default cut
// to the CPUs this process may run on (`thread_count`).
struct LlamaThreads {
  std::optional<std::int32_t> threads;
  std::optional<std::int32_t> batch_threads;
};

class LlamaModel {
 public:
  static Result<LlamaModel> load(std::string path, LocalModel local_model, bool cpu_only, SharedBackend backend,
                                 LlamaThreads threads = {});

  LlamaModel(LlamaModel&&) noexcept;
  LlamaModel& operator=(LlamaModel&&) noexcept;
  ~LlamaModel();

  // The reply to `user_text` (the numbered blocks) in `target`. Empty when
  // `max_tokens` is 0 or the first sampled token ends generation. Fails with
  // "cancelled" soon after `cancel` (when given) is set.
  Result<std::string> generate(std::string_view user_text, const GenerationParams& params, Language target,
                               std::optional<std::string_view> custom_system_prompt,
                               const std::atomic<bool>* cancel = nullptr) const;

  const std::string& chat_template() const { return chat_template_; }
  const std::string& bos_text() const { return bos_text_; }
  const std::string& eos_text() const { return eos_text_; }
  LocalModel local_model() const { return local_model_; }
  LlamaToken eos_token() const { return eos_token_; }
  const LlamaModelHandle& handle() const { return *handle_; }
  const SharedBackend& backend() const { return backend_; }
  const jinja::Environment& environment() const { return *environment_; }
  const LlamaThreads& threads() const { return threads_; }

 private:
  LlamaModel() = default;
  std::string chat_template_;
  std::string bos_text_;
  std::string eos_text_;
  std::unique_ptr<jinja::Environment> environment_;
  LocalModel local_model_ = LocalModel::vntl_llama3_8b_v2;
  SharedBackend backend_;
  std::unique_ptr<LlamaModelHandle> handle_;
  LlamaToken eos_token_ = 0;
  LlamaThreads threads_;
};

// What a run over prompt tokens produced.
struct TokenGeneration {
  std::vector<LlamaToken> tokens;  // generated, without the token that ended generation
  std::string text;
  bool stopped_at_end = false;     // an EOS/end-of-generation token ended it (not the limit)
  std::size_t prompt_tokens = 0;
  double prompt_seconds = 0;
  double generation_seconds = 0;
};

// The generation loop over already tokenised prompt tokens: a context of
// prompt + max_tokens + 1, the prompt decoded in one batch, then one decode
// per generated token. `LlamaModel::generate` runs this after rendering and
// tokenising its prompt; tests and benchmarks call it directly. A set
// `cancel` ends it with "cancelled" before the next token (and aborts a
// prompt decode in progress). Control tokens add nothing to `text`.
Result<TokenGeneration> generate_tokens(const LlamaModelHandle& model, const LlamaBackend& backend,
                                        std::span<const LlamaToken> prompt, const GenerationParams& params,
                                        LlamaToken eos_token, const LlamaThreads& threads = {},
                                        const std::atomic<bool>* cancel = nullptr);

// Keeps llama.cpp's and mtmd's own log output off the console (a callback
// that drops everything). Needs the bound runtime libraries; mtmd is
// silenced only when bound.
void silence_native_logs();

}  // namespace velumi::llm
