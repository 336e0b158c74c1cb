/*
 * Loads a GGUF model through llama.cpp and turns user text into one reply. Loading gathers what
 * later prompts need, namely the chat template, the BOS and EOS texts and the end token, before
 * the model handle moves into the object. A reply then passes through prompt rendering, tokenising
 * and a token loop that decodes, samples and appends text until an end token, the token limit or
 * cancellation. Context, sampler chain and text decoder are created per run, so nothing carries
 * over from one reply to the next. The runtime libraries must be bound before loading or sampling.
 */
#include "llm/local/llama_model.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/cpu/allowed_cpus.h"
#include "base/log/log.h"
#include "llm/local/thread_count.h"
#include "llm/prompt/chat_prompt.h"
#include "llm/prompt/chat_template_environment.h"
#include "llm/sys/runtime_libraries.h"

namespace velumi::llm {

namespace {

constexpr std::string_view kLlamaModelLog = "velumi_llm::model";
// Upper bound for prompt lengths and sampler arguments, which llama.cpp takes as signed 32-bit
// integers.
constexpr std::uint64_t kInt32MaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
constexpr float kFloatEpsilon = std::numeric_limits<float>::epsilon();
// "sakura-1.5b-qwen2.5-v1.0" ends its turns with <|im_end|>, which its vocabulary does not name EOS.
constexpr LlamaToken kSakuraQwenEndOfTurn = 151645;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Zero elapsed time gives a rate of 0 instead of a division by zero.
double rate(std::size_t count, double seconds) { return seconds > 0 ? static_cast<double>(count) / seconds : 0.0; }

// Clamps instead of wrapping: the maximum minus 1, plus 5, gives the maximum. A wrapped sum could
// look like a small context size and slip past the u32 check in generate_tokens.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The explicit thread count, else VELUMI_LLM_THREADS, else none: llama.cpp's
// default cut to the CPUs this process may run on.
std::optional<std::int32_t> chosen_threads(const LlamaThreads& threads) {
  if (threads.threads) return threads.threads;
  return thread_override_from_environment();
}

// The text of a special token, or its id in decimal when it renders to nothing.
std::string token_text(const LlamaModelHandle& model, LlamaToken token) {
  // A fresh decoder keeps this lookup apart from any reply's text. An error is treated like an
  // empty text, so token 151645 without a text becomes "151645".
  Utf8StreamDecoder decoder;
  auto text = model.token_to_piece(token, decoder, true, std::nullopt);
  if (text && !text->empty()) return *text;
  return std::to_string(token);
}

// A generated token's text through the reply's decoder. Control tokens
// (chat markers such as "<|im_start|>") render to nothing, so they never
// reach the reply's text. A token whose text is empty (llama.cpp answers 0
// bytes) adds nothing; it is not an error.
Result<std::string> decode_token(const LlamaModelHandle& model, LlamaToken token, Utf8StreamDecoder& decoder) {
  // The same decoder must serve the whole reply, because one UTF-8 character can be spread over
  // several tokens.
  auto text = model.token_to_piece(token, decoder, false, std::nullopt);
  if (text) return std::move(*text);
  if (text.error().kind() == TokenToStringError::Kind::UnknownTokenType) return std::string();
  return fail(Error("failed to decode generated token").caused_by(text.error().to_error()));
}

// Decodes the whole prompt in one batch (logits for the last token only) and samples the first token.
Result<LlamaToken> process_prompt(LlamaContext& context, SamplerChain& chain, std::span<const LlamaToken> prompt) {
  // Checked before the loop so that each index fits the cast to LlamaPos below.
  if (prompt.size() > kInt32MaxCount) return fail("prompt is too long");
  LlamaBatch batch(prompt.size(), 1);
  const LlamaSeqId sequence[] = {0};
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    // Three prompt tokens get positions 0, 1 and 2 in sequence 0, and only the one at index 2 asks
    // for logits.
    auto added = batch.add(prompt[i], static_cast<LlamaPos>(i), sequence, i + 1 == prompt.size());
    if (!added) return fail(Error("failed to build prompt batch").caused_by(added.error().to_error()));
  }
  if (auto decoded = context.decode(batch); !decoded)
    return fail(Error("failed to process prompt batch").caused_by(decoded.error().to_error()));
  // The index must name the entry that asked for logits, which is the last one in the batch.
  return chain.sample(context, batch.n_tokens() - 1);
}

}  // namespace

// Optional fields a family leaves unset stay absent, and sampler_list then adds no step for them.
// The three values set before the switch hold for every family.
GenerationParams sampling_preset(LocalModel model) {
  GenerationParams params;
  params.max_tokens = 1000;
  params.seed = 299792458;
  params.repeat_last_n = 64;
  switch (model.index()) {
    case LocalModel::lfm2_5_1_2b_instruct:
      params.temperature = 0.1;
      params.top_k = 50;
      // With top_p and min_p unset, the chain is penalties, top-k, temperature and dist.
      params.repeat_penalty = 1.05f;
      break;
    case LocalModel::sugoi_14b_ultra:
    case LocalModel::sugoi_32b_ultra:
      params.temperature = 0.1;
      params.top_k = 40;
      params.top_p = 0.95;
      params.min_p = 0.05;
      params.repeat_penalty = 1.1f;
      break;
    case LocalModel::gemma4_e2b_it:
    case LocalModel::gemma4_e4b_it:
    case LocalModel::gemma4_26b_a4b_it:
    case LocalModel::gemma4_31b_it:
    case LocalModel::gemma4_e2b_uncensored:
    case LocalModel::gemma4_e4b_uncensored:
      params.temperature = 1.0;
      params.top_k = 64;
      params.top_p = 0.95;
      // A repeat penalty of 1.0 is neutral, and with presence_penalty left at 0 sampler_list adds
      // no penalties step at all.
      params.repeat_penalty = 1.0f;
      break;
    case LocalModel::qwen3_5_0_8b:
    case LocalModel::qwen3_5_2b:
    case LocalModel::qwen3_5_4b:
    case LocalModel::qwen3_5_9b:
    case LocalModel::qwen3_5_27b:
    case LocalModel::qwen3_5_35b_a3b:
    case LocalModel::qwen3_5_2b_uncensored:
    case LocalModel::qwen3_5_4b_uncensored:
    case LocalModel::qwen3_5_9b_uncensored:
    case LocalModel::qwen3_5_27b_uncensored:
    case LocalModel::qwen3_5_35b_a3b_uncensored:
      params.temperature = 1.0;
      params.top_k = 20;
      params.top_p = 1.0;
      params.min_p = 0.0;
      params.repeat_penalty = 1.0f;
      // The presence penalty alone keeps the penalties step in the chain, since the repeat penalty
      // of 1.0 is neutral. The min_p of 0.0 adds no step, while the top_p of 1.0 still adds one.
      params.presence_penalty = 2.0f;
      break;
    case LocalModel::qwen3_6_27b:
    case LocalModel::qwen3_6_35b_a3b:
    case LocalModel::qwen3_6_27b_uncensored:
    case LocalModel::qwen3_6_35b_a3b_uncensored:
      params.temperature = 0.7;
      params.top_k = 20;
      params.top_p = 0.8;
      params.min_p = 0.0;
      params.repeat_penalty = 1.0f;
      params.presence_penalty = 1.5f;
      break;
    // A catalogue entry without its own case lands here without notice: low temperature, a repeat
    // penalty, and no top-k, top-p or min-p step.
    default:  // vntl, both sakura models, hunyuan, gemma4-12b-it
      params.temperature = 0.1;
      params.repeat_penalty = 1.1f;
      break;
  }
  return params;
}

SamplerList sampler_list(const LlamaModelHandle& model, const GenerationParams& params) {
  const auto& fns = sys::runtime_libraries().llama;
  SamplerList list;
  // The penalty is compared within an epsilon of its neutral value 1.0, and an empty look-back
  // window turns it off too.
  const bool repeat = params.repeat_last_n != 0 && std::fabs(params.repeat_penalty - 1.0f) >= kFloatEpsilon;
  const bool presence = std::fabs(params.presence_penalty) >= kFloatEpsilon;
  if (repeat || presence)
    list.push(fns.llama_sampler_init_penalties(
        model.n_vocab(), static_cast<std::int32_t>(std::min(params.repeat_last_n, kInt32MaxCount)),
        repeat ? params.repeat_penalty : 1.0f, 0.0f, params.presence_penalty));
  // Greedy picks the most likely token itself, so the filters, temperature and seed play no part.
  // Penalties pushed above still change which token wins.
  if (params.temperature <= 0) {
    list.push(fns.llama_sampler_init_greedy());
    return list;
  }
  // Clamping keeps a huge value from turning negative in the cast: 3000000000 becomes 2147483647.
  if (params.top_k && *params.top_k != 0)
    list.push(fns.llama_sampler_init_top_k(static_cast<std::int32_t>(std::min(*params.top_k, kInt32MaxCount))));
  // The final 1 is the minimum number of candidates to keep, so the filter cannot leave the
  // sampler without a token. The min-p step below does the same.
  if (params.top_p) list.push(fns.llama_sampler_init_top_p(static_cast<float>(*params.top_p), 1));
  if (params.min_p && *params.min_p > 0) list.push(fns.llama_sampler_init_min_p(static_cast<float>(*params.min_p), 1));
  list.push(fns.llama_sampler_init_temp(static_cast<float>(params.temperature)));
  // This step makes the random choice, so it has to come last, after the filters and temperature
  // have shaped the candidates. The seed keeps its low 32 bits only; the presets' 299792458 fits.
  list.push(fns.llama_sampler_init_dist(static_cast<std::uint32_t>(params.seed)));
  return list;
}

Result<TokenGeneration> generate_tokens(const LlamaModelHandle& model, const LlamaBackend& backend,
                                        std::span<const LlamaToken> prompt, const GenerationParams& params,
                                        LlamaToken eos_token, const LlamaThreads& threads,
                                        const std::atomic<bool>* cancel) {
  auto is_cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  TokenGeneration out;
  out.prompt_tokens = prompt.size();
  // Tested before the empty prompt, so a limit of 0 succeeds with no tokens even when the prompt
  // is empty.
  if (params.max_tokens == 0) return out;
  if (prompt.empty()) return fail("prompt produced no tokens");

  // A prompt of 300 tokens with a limit of 1000 gives a context of 1301, so the reply cannot run
  // out of room before it reaches its limit.
  const std::uint64_t n_ctx = saturating_add(saturating_add(prompt.size(), params.max_tokens), 1);
  if (n_ctx > std::numeric_limits<std::uint32_t>::max()) return fail("context size exceeds u32");

  LlamaContextParams context_params = LlamaContextParams::defaults();
  context_params.raw.n_ctx = static_cast<std::uint32_t>(n_ctx);
  // process_prompt submits the whole prompt in one decode call, so the batch limit must be at
  // least its length. The physical batch is capped at 512: a prompt of 1300 tokens gives n_batch
  // 1300 and n_ubatch 512.
  context_params.raw.n_batch = static_cast<std::uint32_t>(prompt.size());
  context_params.raw.n_ubatch = static_cast<std::uint32_t>(std::min<std::size_t>(prompt.size(), 512));
  const std::optional<std::int32_t> chosen = chosen_threads(threads);
  const std::size_t cpus = cpu::allowed_cpu_count();
  context_params.raw.n_threads = thread_count(chosen, context_params.raw.n_threads, cpus);
  // Prompt processing uses its own count if given, else the general choice, else the context
  // default cut to the CPUs. With threads 6 and no batch_threads, both counts are 6.
  context_params.raw.n_threads_batch =
      thread_count(threads.batch_threads ? threads.batch_threads : chosen, context_params.raw.n_threads_batch, cpus);
  if (cancel != nullptr) {
    // llama.cpp asks between graph computations, so a long prompt stops too.
    context_params.raw.abort_callback = [](void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
    // The const_cast only fits the void pointer parameter; the callback just reads the flag. The
    // flag must outlive the context, which keeps this pointer.
    context_params.raw.abort_callback_data = const_cast<std::atomic<bool>*>(cancel);
  }
  auto context = model.new_context(backend, context_params);
  if (!context) return fail("unable to create llama.cpp context");

  SamplerChain chain = SamplerChain::build(sampler_list(model, params));
  Utf8StreamDecoder decoder;

  const auto prompt_start = Clock::now();
  Result<LlamaToken> first = process_prompt(*context, chain, prompt);
  // Tested before the result is unwrapped, because an aborted decode comes back as an error and
  // the caller should see "cancelled" instead.
  if (is_cancelled()) return fail("cancelled");
  LlamaToken token = VELUMI_TRY_VALUE(std::move(first));
  out.prompt_seconds = seconds_since(prompt_start);
  log::info(kLlamaModelLog, fmt::format("{:4} prompt tokens processed: {:.2f} token/s", prompt.size(),
                                    rate(prompt.size(), out.prompt_seconds)));

  // Both tests are needed: eos_token may be one that the vocabulary does not mark as ending
  // generation, and the vocabulary may mark others. The result here has no tokens, no text and a
  // generation time of 0.
  if (token == eos_token || model.is_eog_token(token)) {
    log::warn(kLlamaModelLog, "Early stopping: EOS/EOG token generated at end of prompt");
    out.stopped_at_end = true;
    return out;
  }

  if (prompt.size() > kInt32MaxCount) return fail("prompt is too long");
  LlamaBatch batch(1, 1);
  const LlamaSeqId sequence[] = {0};
  // A prompt of 300 tokens fills positions 0 to 299, so the first generated token goes to 300.
  auto position = static_cast<LlamaPos>(prompt.size());
  const auto generation_start = Clock::now();
  while (true) {
    if (is_cancelled()) return fail("cancelled");
    chain.accept(token);
    out.text += VELUMI_TRY_VALUE(decode_token(model, token, decoder));
    out.tokens.push_back(token);
    // Leaving before the decode saves computing logits that nobody would sample. With a limit of
    // 1, the loop ends after the prompt's sampled token and stopped_at_end stays false.
    if (out.tokens.size() >= params.max_tokens) break;

    // The batch has room for one token, so it must be emptied before each add.
    batch.clear();
    if (auto added = batch.add(token, position, sequence, true); !added)
      return fail(Error("failed to add generated token to llama batch").caused_by(added.error().to_error()));
    if (auto decoded = context->decode(batch); !decoded) {
      // The abort callback can make this decode fail, so the flag is read again before the failure
      // is reported as a decoding error.
      if (is_cancelled()) return fail("cancelled");
      return fail(Error("failed to decode generated token").caused_by(decoded.error().to_error()));
    }
    token = chain.sample(*context, batch.n_tokens() - 1);
    // An end token leaves the loop before it is appended, so it appears in neither tokens nor
    // text.
    if (token == eos_token) {
      out.stopped_at_end = true;
      break;
    }
    // Guards the increment below, as signed overflow would be undefined.
    if (position == std::numeric_limits<LlamaPos>::max()) return fail("prompt is too long");
    position += 1;
    if (model.is_eog_token(token)) {
      out.stopped_at_end = true;
      break;
    }
  }
  out.generation_seconds = seconds_since(generation_start);
  log::info(kLlamaModelLog, fmt::format("{:4} tokens generated: {:.2f} token/s", out.tokens.size(),
                                    rate(out.tokens.size(), out.generation_seconds)));
  return out;
}

Result<LlamaModel> LlamaModel::load(std::string path, LocalModel local_model, bool cpu_only, SharedBackend backend,
                                    LlamaThreads threads) {
  const auto& fns = sys::runtime_libraries().llama;
  // cpu_only wins without asking the library. A library that cannot offload to a GPU also gets 0
  // layers.
  const std::int32_t gpu_layers = cpu_only ? 0 : (fns.llama_supports_gpu_offload() ? 1000 : 0);
  auto handle = LlamaModelHandle::load_from_file(*backend, path, LlamaModelParams::defaults().with_n_gpu_layers(gpu_layers));
  if (!handle) return fail(Error("unable to load model from `{}`", path).caused_by(handle.error().to_error()));

  // The tokenizer.ggml key is tried first. If both keys are absent, the error carries the cause
  // from the second lookup.
  auto chat_template = handle->meta_val_str("tokenizer.ggml.chat_template", 256);
  if (!chat_template) {
    chat_template = handle->meta_val_str("tokenizer.chat_template", 256);
    if (!chat_template)
      return fail(Error("missing chat template in GGUF metadata").caused_by(chat_template.error().to_error()));
  }

  LlamaModel model;
  model.chat_template_ = std::move(*chat_template);
  // The token texts are read through the local handle, so this must stay ahead of the move into
  // handle_ below.
  model.bos_text_ = token_text(*handle, handle->token_bos());
  // The override reaches both uses of the end token: generate_tokens stops on it, and eos_text_,
  // derived from it on the next line, goes to the chat template.
  model.eos_token_ = local_model == LocalModel::sakura_1_5b_qwen2_5_v1_0 ? kSakuraQwenEndOfTurn : handle->token_eos();
  model.eos_text_ = token_text(*handle, model.eos_token_);
  model.environment_ = std::make_unique<jinja::Environment>(chat_template_environment());
  model.local_model_ = local_model;
  model.handle_ = std::make_unique<LlamaModelHandle>(std::move(*handle));
  // Moved only now because loading needed the backend above. The model keeps this reference for as
  // long as it lives.
  model.backend_ = std::move(backend);
  model.threads_ = threads;
  return model;
}

LlamaModel::LlamaModel(LlamaModel&&) noexcept = default;
LlamaModel& LlamaModel::operator=(LlamaModel&&) noexcept = default;

LlamaModel::~LlamaModel() {
  // The model goes before the backend reference it holds.
  handle_.reset();
  backend_.reset();
}

Result<std::string> LlamaModel::generate(std::string_view user_text, const GenerationParams& params, Language target,
                                         std::optional<std::string_view> custom_system_prompt,
                                         const std::atomic<bool>* cancel) const {
  // Returns before any template rendering or tokenising is done.
  if (params.max_tokens == 0) return std::string();
  // Dereferences environment_, as later lines do handle_; both are null after a move, so a
  // moved-from model must not generate.
  const ChatPromptModel prompt_model{chat_template_, bos_text_, eos_text_, *environment_, local_model_};
  const std::string prompt = VELUMI_TRY_VALUE(render_chat_prompt(prompt_model, user_text, target, custom_system_prompt));
  log::debug(kLlamaModelLog, fmt::format("Generating with prompt:\n{}", prompt));
  // The template receives the BOS text and places it itself, so letting the tokenizer add one
  // could double it.
  auto tokens = handle_->tokenize(prompt, AddBos::Never);
  if (!tokens) return fail(Error("failed to tokenize prompt").caused_by(tokens.error().to_error()));
  if (tokens->empty()) return fail("prompt produced no tokens");
  auto generation = VELUMI_TRY_VALUE(generate_tokens(*handle_, *backend_, *tokens, params, eos_token_, threads_, cancel));
  return std::move(generation.text);
}

void silence_native_logs() {
  const auto& libraries = sys::runtime_libraries();
  // Capturing nothing lets the lambda convert to the plain function pointer that the C interfaces
  // take.
  auto drop = [](int, const char*, void*) {};
  libraries.llama.llama_log_set(drop, nullptr);
  if (auto mtmd = libraries.mtmd()) {
    (*mtmd)->mtmd_log_set(drop, nullptr);
    (*mtmd)->mtmd_helper_log_set(drop, nullptr);
  }
}

}  // namespace velumi::llm
