#pragma once
// Owned handles over the llama.cpp and mtmd objects: each owns exactly one
// object and releases it once when dropped; each operation turns llama.cpp's
// return conventions (null pointers, negative sizes, non-zero codes) into
// the typed errors of llama_errors.h. Nothing here can exist before
// `sys::init_runtime_libraries` succeeded.
//
//   VELUMI_TRY(sys::init_runtime_libraries(*runtime));
//   auto backend = VELUMI_TRY_VALUE(acquire_backend());               // the process's shared backend
//   auto model = LlamaModelHandle::load_from_file(*backend, path, LlamaModelParams::defaults());
//   auto tokens = model->tokenize("Hello", AddBos::Never);
//
// A context borrows its model and must be dropped first; so must an
// MtmdContext. Handles move between threads; none takes a lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "llm/safe/llama_errors.h"
#include "llm/safe/utf8_stream.h"
#include "llm/sys/llama_abi.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::llm {

// Release through the bound libraries; each handle owns its object through one of these.
namespace detail {
struct FreeModel {
  void operator()(sys::abi::llama_model* model) const;
};
struct FreeContext {
  void operator()(sys::abi::llama_context* context) const;
};
struct FreeSampler {
  void operator()(sys::abi::llama_sampler* sampler) const;
};
struct FreeMtmdContext {
  void operator()(sys::abi::mtmd_context* context) const;
};
struct FreeMtmdBitmap {
  void operator()(sys::abi::mtmd_bitmap* bitmap) const;
};
struct FreeMtmdChunks {
  void operator()(sys::abi::mtmd_input_chunks* chunks) const;
};
// Chunks taken from a list by index belong to the list: not freed.
struct FreeMtmdChunk {
  bool owned = false;
  void operator()(const sys::abi::mtmd_input_chunk* chunk) const;
};
}  // namespace detail

using LlamaToken = sys::abi::llama_token;
using LlamaPos = sys::abi::llama_pos;
using LlamaSeqId = sys::abi::llama_seq_id;

// The process's llama.cpp backend: at most one exists; shared by everything
// that uses llama.cpp and freed when the last reference goes.
class LlamaBackend {
 public:
  ~LlamaBackend();
  LlamaBackend(const LlamaBackend&) = delete;
  LlamaBackend& operator=(const LlamaBackend&) = delete;

 private:
  friend std::expected<std::shared_ptr<LlamaBackend>, LlamaCppError> init_llama_backend();
  LlamaBackend() = default;
};
using SharedBackend = std::shared_ptr<LlamaBackend>;

// `llama_backend::init`: `BackendAlreadyInitialized` while a backend exists.
std::expected<SharedBackend, LlamaCppError> init_llama_backend();

// The process-wide backend holder: binds the runtime libraries of the
// runtime manager's directory (once), silences llama.cpp's logs and keeps
// one shared backend for the life of the process; later calls share it.
Result<SharedBackend> acquire_backend(const runtime::RuntimeManager& runtime);
// The same after `sys::init_runtime_libraries` has already succeeded.
Result<SharedBackend> acquire_backend();

struct LlamaModelParams {
  sys::abi::llama_model_params raw;
  // `llama_model_default_params`.
  static LlamaModelParams defaults();
  LlamaModelParams& with_n_gpu_layers(std::int32_t layers) {
    raw.n_gpu_layers = layers;
    return *this;
  }
};

struct LlamaContextParams {
  sys::abi::llama_context_params raw;
  // `llama_context_default_params`.
  static LlamaContextParams defaults();
};

enum class AddBos { Always, Never };

class LlamaContext;

class LlamaModelHandle {
 public:

  // The backend argument only proves that a backend exists.
  static std::expected<LlamaModelHandle, LlamaModelLoadError> load_from_file(const LlamaBackend& backend,
                                                                             const std::filesystem::path& path,
                                                                             const LlamaModelParams& params);

  std::expected<LlamaContext, LlamaContextLoadError> new_context(const LlamaBackend& backend,
                                                                 const LlamaContextParams& params) const;

  std::expected<std::vector<LlamaToken>, StringToTokenError> tokenize(std::string_view text, AddBos add_bos) const;

  // The raw bytes of a token's text, with a buffer of `buffer_size` bytes.
  std::expected<std::string, TokenToStringError> token_to_piece_bytes(LlamaToken token, std::size_t buffer_size,
                                                                      bool special,
                                                                      std::optional<std::uint16_t> lstrip) const;
  // The text through the caller's streaming decoder (8-byte buffer, one
  // retry with the size llama.cpp asks for).
  std::expected<std::string, TokenToStringError> token_to_piece(LlamaToken token, Utf8StreamDecoder& decoder,
                                                                bool special,
                                                                std::optional<std::uint16_t> lstrip) const;

  bool is_eog_token(LlamaToken token) const;
  LlamaToken token_bos() const;
  LlamaToken token_eos() const;
  std::int32_t n_vocab() const;

  // A metadata string, starting with a buffer of `buffer_size` bytes
  // (callers pass 256) and reading again in full when cut.
  std::expected<std::string, MetaValError> meta_val_str(std::string_view key, std::size_t buffer_size) const;

  sys::abi::llama_model* raw() const { return model_.get(); }
  const sys::abi::llama_vocab* vocab() const { return vocab_; }

 private:
  explicit LlamaModelHandle(sys::abi::llama_model* model);
  std::unique_ptr<sys::abi::llama_model, detail::FreeModel> model_;
  // Read once at load: every tokenizer call needs them.
  const sys::abi::llama_vocab* vocab_ = nullptr;
  std::int32_t n_vocab_ = 0;
};

class LlamaBatch;

class LlamaContext {
 public:

  // On success the batch's logits positions become the context's.
  std::expected<void, DecodeError> decode(LlamaBatch& batch);

  void set_threads(std::int32_t threads, std::int32_t batch_threads);
  std::uint32_t n_ctx() const;
  const std::vector<std::int32_t>& initialized_logits() const { return initialized_logits_; }
  bool embeddings() const { return embeddings_; }
  const LlamaModelHandle& model() const { return *model_; }
  sys::abi::llama_context* raw() const { return context_.get(); }

 private:
  friend class LlamaModelHandle;
  LlamaContext(sys::abi::llama_context* context, const LlamaModelHandle* model, bool embeddings)
      : context_(context), model_(model), embeddings_(embeddings) {}
  std::vector<std::int32_t> initialized_logits_;
  std::unique_ptr<sys::abi::llama_context, detail::FreeContext> context_;
  const LlamaModelHandle* model_ = nullptr;
  bool embeddings_ = false;
};

class LlamaBatch {
 public:
  // Capacity must fit a signed 32-bit count (checked: a programming error otherwise).
  LlamaBatch(std::size_t capacity, std::int32_t max_sequences);
  LlamaBatch(LlamaBatch&& other) noexcept;
  LlamaBatch& operator=(LlamaBatch&& other) noexcept;
  ~LlamaBatch();

  std::expected<void, BatchAddError> add(LlamaToken token, LlamaPos pos, std::span<const LlamaSeqId> seq_ids,
                                         bool logits);
  // Token count back to 0 and the logits list emptied; nothing reallocated.
  void clear();
  // Only the token count back to 0 (the logits list stays).
  void reset_token_count() { batch_.n_tokens = 0; }

  std::int32_t n_tokens() const { return batch_.n_tokens; }
  std::size_t capacity() const { return capacity_; }
  const std::vector<std::int32_t>& logits_positions() const { return logits_positions_; }
  const sys::abi::llama_batch& raw() const { return batch_; }

 private:
  std::vector<std::int32_t> logits_positions_;
  std::size_t capacity_ = 0;
  sys::abi::llama_batch batch_{};
};

// Samplers created but not yet handed to a chain; freed when dropped.
class SamplerList {
 public:
  SamplerList() = default;
  SamplerList(SamplerList&&) noexcept = default;
  SamplerList& operator=(SamplerList&&) noexcept = default;
  ~SamplerList();
  void push(sys::abi::llama_sampler* sampler) { samplers_.push_back(sampler); }
  std::size_t size() const { return samplers_.size(); }
  // Takes the samplers out in order (the caller owns them now).
  std::vector<sys::abi::llama_sampler*> take();

 private:
  std::vector<sys::abi::llama_sampler*> samplers_;
};

// A sampler chain (`llama_sampler_chain_init` with performance counters on),
// owning the samplers added to it; freed with `llama_sampler_free`.
class SamplerChain {
 public:
  // Adds every sampler of the list in order.
  static SamplerChain build(SamplerList samplers);

  void accept(LlamaToken token);
  // `llama_sampler_sample` at batch index `index`.
  LlamaToken sample(const LlamaContext& context, std::int32_t index);
  int length() const;
  // Names of the samplers in chain order, as llama.cpp reports them
  // ("penalties", "greedy", …). A sampler llama.cpp built switched off (a
  // no-op, such as penalties over an empty window) keeps its "?" prefix
  // ("?penalties"), so that it is not mistaken for a live one.
  std::vector<std::string> names() const;
  sys::abi::llama_sampler* raw() const { return chain_.get(); }

 private:
  explicit SamplerChain(sys::abi::llama_sampler* chain) : chain_(chain) {}
  std::unique_ptr<sys::abi::llama_sampler, detail::FreeSampler> chain_;
};

// ---- Multimodal (mtmd) handles. Creating an MtmdContext fails with
// `MtmdInitError::NotAvailable` when libmtmd is not bound; every other
// mtmd handle comes from one, so needs no check of its own.

struct MtmdContextParams {
  std::string media_marker;
  std::int32_t n_threads = 4;
  bool use_gpu = false;
  bool print_timings = false;
};

struct MtmdInputText {
  std::string text;
  bool add_special = false;
  bool parse_special = true;
};

enum class MtmdInputChunkType : std::int32_t { Text = 0, Image = 1, Audio = 2 };

class MtmdBitmap {
 public:
  // 8-bit RGB, row by row; `bytes.size()` must be width × height × 3.
  static std::expected<MtmdBitmap, MtmdBitmapError> from_rgb(std::uint32_t width, std::uint32_t height,
                                                             std::span<const std::uint8_t> bytes);
  sys::abi::mtmd_bitmap* raw() const { return bitmap_.get(); }

 private:
  explicit MtmdBitmap(sys::abi::mtmd_bitmap* bitmap) : bitmap_(bitmap) {}
  std::unique_ptr<sys::abi::mtmd_bitmap, detail::FreeMtmdBitmap> bitmap_;
};

class MtmdInputChunk {
 public:
  std::size_t n_tokens() const;
  // A type outside 0..2 ends the process ("Unknown MTMD input chunk type: {}").
  MtmdInputChunkType chunk_type() const;
  const sys::abi::mtmd_input_chunk* raw() const { return chunk_.get(); }

 private:
  friend class MtmdInputChunks;
  MtmdInputChunk(const sys::abi::mtmd_input_chunk* chunk, bool owned) : chunk_(chunk, detail::FreeMtmdChunk{owned}) {}
  std::unique_ptr<const sys::abi::mtmd_input_chunk, detail::FreeMtmdChunk> chunk_;
};

class MtmdInputChunks {
 public:
  std::size_t len() const;
  // Not owned: valid while the list lives.
  std::optional<MtmdInputChunk> get(std::size_t index) const;
  // max(start, n_tokens of the chunks at indices [first, last) that exist).
  std::size_t largest_chunk(std::size_t first, std::size_t last, std::size_t start) const;
  std::size_t total_tokens() const;     // mtmd_helper_get_n_tokens
  LlamaPos total_positions() const;     // mtmd_helper_get_n_pos
  sys::abi::mtmd_input_chunks* raw() const { return chunks_.get(); }

 private:
  friend class MtmdContext;
  explicit MtmdInputChunks(sys::abi::mtmd_input_chunks* chunks) : chunks_(chunks) {}
  std::unique_ptr<sys::abi::mtmd_input_chunks, detail::FreeMtmdChunks> chunks_;
};

class MtmdContext {
 public:
  // The text model must outlive the context.
  static std::expected<MtmdContext, MtmdInitError> init_from_file(const std::filesystem::path& projector,
                                                                  const LlamaModelHandle& text_model,
                                                                  const MtmdContextParams& params);

  bool decode_use_non_causal() const;
  bool support_vision() const;
  std::expected<MtmdInputChunks, MtmdTokenizeError> tokenize(const MtmdInputText& text,
                                                             std::span<const MtmdBitmap* const> bitmaps) const;
  // The new past position.
  std::expected<LlamaPos, MtmdEvalError> eval_chunks(LlamaContext& context, const MtmdInputChunks& chunks,
                                                     LlamaPos n_past, LlamaSeqId seq_id, std::int32_t n_batch,
                                                     bool logits_last) const;
  sys::abi::mtmd_context* raw() const { return context_.get(); }

 private:
  explicit MtmdContext(sys::abi::mtmd_context* context) : context_(context) {}
  std::unique_ptr<sys::abi::mtmd_context, detail::FreeMtmdContext> context_;
};

}  // namespace velumi::llm
