/*
 * Wraps the C interfaces of llama.cpp and mtmd, reached through function tables bound at run time,
 * in owning C++ handles. A backend is made first and is asked for when a model is loaded or a
 * context created; tokens from the model go into a batch, the context decodes it, and a sampler
 * chain picks the next token from the context. Text and images instead pass through the mtmd
 * context, which cuts them into chunks and evaluates them on the same llama context. Failures a
 * caller can meet come back as typed errors, while broken internal rules abort the process.
 */
#include "llm/safe/llama_handles.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/log/span.h"
#include "base/text/utf8.h"
#include "llm/sys/runtime_libraries.h"

namespace velumi::llm {

namespace abi = sys::abi;

namespace {

constexpr std::string_view kLlamaHandlesLog = "velumi_llm::safe";
constexpr std::size_t kInt32Max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// True while a `LlamaBackend` lives. Construction and destruction flip it atomically, which limits
// the process to one backend at a time.
std::atomic<bool> g_backend_exists{false};

// For states that correct callers cannot reach. `abort` runs no destructors, so no handle is
// released on this path.
[[noreturn]] void programming_error(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// A size that must fit a signed 32-bit count: callers keep every input below it.
std::int32_t checked_int32(std::size_t value, std::string_view what) {
  // The check precedes the cast because a larger value would turn into a wrong, possibly negative,
  // count: 2147483647 passes, 2147483648 aborts.
  if (value > kInt32Max) programming_error(fmt::format("velumi-llm: {} {} does not fit a 32-bit count", what, value));
  return static_cast<std::int32_t>(value);
}

const sys::LlamaTable& llama() { return sys::runtime_libraries().llama; }

// Aborts rather than reporting an error when libmtmd is not bound. Code that may run before that
// is known must ask `runtime_libraries().mtmd()` itself, as `MtmdContext::init_from_file` does.
const sys::MtmdTable& mtmd() {
  auto table = sys::runtime_libraries().mtmd();
  if (!table) programming_error("velumi-llm: an mtmd handle exists while libmtmd is not bound");
  return **table;
}

}  // namespace

// ---- Release

namespace detail {
void FreeModel::operator()(abi::llama_model* model) const { llama().llama_free_model(model); }
void FreeContext::operator()(abi::llama_context* context) const { llama().llama_free(context); }
void FreeSampler::operator()(abi::llama_sampler* sampler) const { llama().llama_sampler_free(sampler); }
void FreeMtmdContext::operator()(abi::mtmd_context* context) const { mtmd().mtmd_free(context); }
void FreeMtmdBitmap::operator()(abi::mtmd_bitmap* bitmap) const { mtmd().mtmd_bitmap_free(bitmap); }
void FreeMtmdChunks::operator()(abi::mtmd_input_chunks* chunks) const { mtmd().mtmd_input_chunks_free(chunks); }
void FreeMtmdChunk::operator()(const abi::mtmd_input_chunk* chunk) const {
  // Chunks handed out by `MtmdInputChunks::get` are borrowed and have `owned` false; freeing them
  // here would free memory that the list releases again. The cast is needed because the C function
  // takes a non-const pointer.
  if (owned) mtmd().mtmd_input_chunk_free(const_cast<abi::mtmd_input_chunk*>(chunk));
}
}  // namespace detail

// ---- Backend

LlamaBackend::~LlamaBackend() {
  bool expected = true;
  // Swapping true for false proves that this object held the process's one backend; finding false
  // means the bookkeeping is broken.
  if (!g_backend_exists.compare_exchange_strong(expected, false))
    programming_error("velumi-llm: releasing a llama.cpp backend that the process does not hold");
  llama().llama_backend_free();
}

std::expected<SharedBackend, LlamaCppError> init_llama_backend() {
  const log::Span span(log::Level::debug, kLlamaHandlesLog, "init");
  bool expected = false;
  // Of several threads arriving together, only one changes false to true and goes on to
  // initialise; the rest get the error without touching the library. Once the backend is
  // destroyed, a new call can succeed.
  if (!g_backend_exists.compare_exchange_strong(expected, true))
    return std::unexpected(LlamaCppError::backend_already_initialized());
  llama().llama_backend_init();
  return SharedBackend(new LlamaBackend());
}

// ---- Parameters

LlamaModelParams LlamaModelParams::defaults() { return {llama().llama_model_default_params()}; }

LlamaContextParams LlamaContextParams::defaults() { return {llama().llama_context_default_params()}; }

// ---- Model

LlamaModelHandle::LlamaModelHandle(abi::llama_model* model)
    : model_(model),
      vocab_(llama().llama_model_get_vocab(model)),
      n_vocab_(llama().llama_vocab_n_tokens(vocab_)) {}

// The unnamed backend argument is not read; it makes callers hold an initialised backend before
// they can load a model.
std::expected<LlamaModelHandle, LlamaModelLoadError> LlamaModelHandle::load_from_file(
    const LlamaBackend&, const std::filesystem::path& path, const LlamaModelParams& params) {
  const std::string text = path.string();
  const log::Span span(log::Level::debug, kLlamaHandlesLog, "load_from_file",
                       {{"params", fmt::format("n_gpu_layers={}", params.raw.n_gpu_layers)}});
  // This comes before the NUL search, so a path with both faults is reported as `PathToStrError`.
  // A NUL is itself valid UTF-8 and passes this test.
  if (!is_valid_utf8(text)) return std::unexpected(LlamaModelLoadError::path_to_str(text));
  // `c_str()` would end at the first NUL and llama.cpp would open a different, shorter path.
  if (auto nul = text.find('\0'); nul != std::string::npos)
    return std::unexpected(LlamaModelLoadError::null_error(nul));
  abi::llama_model* model = llama().llama_load_model_from_file(text.c_str(), params.raw);
  if (!model) return std::unexpected(LlamaModelLoadError::null_result());
  log::debug(kLlamaHandlesLog, "Loaded model", {{"path", text}});
  // From here the handle owns the model. Its constructor also looks up the vocabulary and the
  // token count, which the later range checks read without asking the library again.
  return LlamaModelHandle(model);
}

std::expected<LlamaContext, LlamaContextLoadError> LlamaModelHandle::new_context(
    const LlamaBackend&, const LlamaContextParams& params) const {
  abi::llama_context* context = llama().llama_new_context_with_model(model_.get(), params.raw);
  if (!context) return std::unexpected(LlamaContextLoadError::null_return());
  // The context gets a pointer to this handle and is told whether it was created for embeddings.
  return LlamaContext(context, this, params.raw.embeddings);
}

std::expected<std::vector<LlamaToken>, StringToTokenError> LlamaModelHandle::tokenize(std::string_view text,
                                                                                      AddBos add_bos) const {
  const bool add_special = add_bos == AddBos::Always;
  // A first guess of one token for two bytes, at least 8: 100 bytes with a start token give room
  // for 51, and 10 bytes give 5, raised to 8. A low guess costs only a second call.
  const std::size_t room = std::max<std::size_t>(8, text.size() / 2 + (add_special ? 1 : 0));
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected(StringToTokenError::nul_error(nul));
  // The C function takes the length as a signed 32-bit number, so a longer text is refused before
  // the casts below.
  if (text.size() > kInt32Max) return std::unexpected(StringToTokenError::c_int_conversion());
  const std::string c_text(text);
  std::vector<LlamaToken> tokens(room);
  const auto& fns = llama();
  const abi::llama_vocab* v = vocab();
  std::int32_t count = fns.llama_tokenize(v, c_text.c_str(), static_cast<std::int32_t>(text.size()), tokens.data(),
                                          checked_int32(tokens.size(), "token buffer"), add_special, true);
  // A negative result is the needed count with its sign turned: with room for 8, a result of -13
  // leads to a buffer of 13 and a second call.
  if (count < 0) {
    // Widening to 64 bits before negating keeps the negation defined even for the lowest 32-bit
    // value.
    tokens.resize(static_cast<std::size_t>(-static_cast<std::int64_t>(count)));
    count = fns.llama_tokenize(v, c_text.c_str(), static_cast<std::int32_t>(text.size()), tokens.data(),
                               checked_int32(tokens.size(), "token buffer"), add_special, true);
    // The second buffer has exactly the size llama.cpp asked for, so another refusal cannot be a
    // matter of the text.
    if (count < 0) programming_error("velumi-llm: llama_tokenize asked for more room twice");
  }
  // Cuts the unused tail, as the buffer is usually larger than the number of tokens written.
  tokens.resize(static_cast<std::size_t>(count));
  return tokens;
}

std::expected<std::string, TokenToStringError> LlamaModelHandle::token_to_piece_bytes(
    LlamaToken token, std::size_t buffer_size, bool special, std::optional<std::uint16_t> lstrip) const {
  const std::int32_t size = checked_int32(buffer_size, "token text buffer");
  // llama.cpp throws a C++ exception through its C interface for an id
  // outside the vocabulary (a model's fixed end token it lacks, say).
  if (token < 0 || token >= n_vocab()) return std::unexpected(TokenToStringError::unknown_token_type());
  // The filler bytes never reach the caller, since the buffer is cut to the length written.
  std::string buffer(buffer_size, '*');
  const std::int32_t result =
      llama().llama_token_to_piece(vocab(), token, buffer.data(), size, lstrip.value_or(0), special);
  // Zero bytes count as an unknown token type, so a token that has no text to show, such as a
  // control token with `special` off, ends here as an error.
  if (result == 0) return std::unexpected(TokenToStringError::unknown_token_type());
  if (result < 0) return std::unexpected(TokenToStringError::insufficient_buffer_space(result));
  // The result is the number of bytes written, without a terminating NUL. The `min` keeps the
  // string from growing past what was offered.
  buffer.resize(std::min(static_cast<std::size_t>(result), buffer_size));
  return buffer;
}

std::expected<std::string, TokenToStringError> LlamaModelHandle::token_to_piece(
    LlamaToken token, Utf8StreamDecoder& decoder, bool special, std::optional<std::uint16_t> lstrip) const {
  // Eight bytes hold most pieces. For a longer one llama.cpp answers with the negated size, so -12
  // in the error's code leads to one retry with 12 bytes; other errors are not retried.
  auto bytes = token_to_piece_bytes(token, 8, special, lstrip);
  if (!bytes && bytes.error().kind() == TokenToStringError::Kind::InsufficientBufferSpace)
    bytes = token_to_piece_bytes(token, static_cast<std::size_t>(-*bytes.error().code()), special, lstrip);
  if (!bytes) return std::unexpected(bytes.error());
  // A token may end in the middle of a UTF-8 character, so callers should pass the same decoder
  // for all tokens of one stream.
  return decoder.decode(*bytes);
}

bool LlamaModelHandle::is_eog_token(LlamaToken token) const {
  // An id outside the vocabulary counts as not ending generation, instead of reaching the library.
  if (token < 0 || token >= n_vocab()) return false;  // see token_to_piece_bytes
  return llama().llama_token_is_eog(vocab(), token);
}
LlamaToken LlamaModelHandle::token_bos() const { return llama().llama_token_bos(vocab()); }
LlamaToken LlamaModelHandle::token_eos() const { return llama().llama_token_eos(vocab()); }
std::int32_t LlamaModelHandle::n_vocab() const { return n_vocab_; }

std::expected<std::string, MetaValError> LlamaModelHandle::meta_val_str(std::string_view key,
                                                                        std::size_t buffer_size) const {
  if (auto nul = key.find('\0'); nul != std::string_view::npos) return std::unexpected(MetaValError::null_error(nul));
  const std::string c_key(key);
  std::string buffer(buffer_size, '\0');
  const std::int32_t result = llama().llama_model_meta_val_str(model_.get(), c_key.c_str(), buffer.data(), buffer.size());
  if (result < 0) return std::unexpected(MetaValError::negative_return(result));
  const auto length = static_cast<std::size_t>(result);
  // The result is the full length without the terminating NUL, even when the value was cut. A
  // 10-byte value in a buffer of 10 has lost its last byte to the NUL, so the call is repeated
  // with 11, where 10 is less than 11 and the value is whole.
  if (length >= buffer_size) return meta_val_str(key, length + 1);
  buffer.resize(length);
  // Checked only on the complete value, as a cut one could end inside a character and fail
  // wrongly.
  if (!is_valid_utf8(buffer)) return std::unexpected(MetaValError::from_utf8(buffer));
  return buffer;
}

// ---- Context

std::expected<void, DecodeError> LlamaContext::decode(LlamaBatch& batch) {
  const std::int32_t result = llama().llama_decode(context_.get(), batch.raw());
  if (result != 0) return std::unexpected(DecodeError::from_code(result));
  // Reached only on success, so after a failed decode the positions of the last good batch remain.
  // The list is replaced, not extended.
  initialized_logits_ = batch.logits_positions();
  return {};
}

void LlamaContext::set_threads(std::int32_t threads, std::int32_t batch_threads) {
  // llama.cpp uses the first count when generating single tokens and the second for prompts and
  // larger batches.
  llama().llama_set_n_threads(context_.get(), threads, batch_threads);
}

std::uint32_t LlamaContext::n_ctx() const { return llama().llama_n_ctx(context_.get()); }

// ---- Batch

LlamaBatch::LlamaBatch(std::size_t capacity, std::int32_t max_sequences) : capacity_(capacity) {
  const std::int32_t n = checked_int32(capacity, "batch capacity");
  // Capacity 0 allocates nothing, and every later release tests for it. The 0 passed here asks for
  // token ids rather than embeddings.
  if (capacity_ > 0) batch_ = llama().llama_batch_init(n, 0, max_sequences);
  batch_.n_tokens = 0;
}

// The source is left with capacity 0 and null arrays: its destructor frees nothing, and `add` on
// it reports insufficient space.
LlamaBatch::LlamaBatch(LlamaBatch&& other) noexcept
    : logits_positions_(std::move(other.logits_positions_)),
      capacity_(std::exchange(other.capacity_, 0)),
      batch_(std::exchange(other.batch_, abi::llama_batch{})) {}

LlamaBatch& LlamaBatch::operator=(LlamaBatch&& other) noexcept {
  if (this != &other) {
    // The arrays held so far must go before `batch_` is overwritten, or they would leak; the
    // self-assignment test keeps them from being freed while still needed.
    if (capacity_ > 0) llama().llama_batch_free(batch_);
    logits_positions_ = std::move(other.logits_positions_);
    capacity_ = std::exchange(other.capacity_, 0);
    batch_ = std::exchange(other.batch_, abi::llama_batch{});
  }
  return *this;
}

LlamaBatch::~LlamaBatch() {
  if (capacity_ > 0) llama().llama_batch_free(batch_);
}

std::expected<void, BatchAddError> LlamaBatch::add(LlamaToken token, LlamaPos pos, std::span<const LlamaSeqId> seq_ids,
                                                   bool logits) {
  const auto count = static_cast<std::size_t>(batch_.n_tokens);
  // With capacity 2 and two tokens present, 2 < 3 refuses the third before anything is written, so
  // a failed `add` leaves the batch as it was.
  if (capacity_ < count + 1) return std::unexpected(BatchAddError::insufficient_space(capacity_));
  const std::int32_t i = checked_int32(count, "batch index");
  batch_.token[i] = token;
  batch_.pos[i] = pos;
  batch_.n_seq_id[i] = checked_int32(seq_ids.size(), "sequence id count");
  // Each token has its own array of sequence ids, with room for the `max_sequences` given at
  // construction; callers must not pass more ids than that.
  for (std::size_t k = 0; k < seq_ids.size(); ++k) batch_.seq_id[i][k] = seq_ids[k];
  batch_.logits[i] = logits ? 1 : 0;
  // Keeps the list in step with the flags: index i is listed only if its logits were asked for.
  // `decode` later copies the list into the context.
  if (logits)
    logits_positions_.push_back(i);
  else
    std::erase(logits_positions_, i);
  batch_.n_tokens += 1;
  return {};
}

void LlamaBatch::clear() {
  // The arrays stay allocated and are overwritten by later calls to `add`, so one batch can be
  // refilled without new memory.
  batch_.n_tokens = 0;
  logits_positions_.clear();
}

// ---- Samplers

SamplerList::~SamplerList() {
  // Frees only samplers that were never handed on; after `take()` the list is empty and this loop
  // does nothing.
  for (abi::llama_sampler* sampler : samplers_) llama().llama_sampler_free(sampler);
}

std::vector<abi::llama_sampler*> SamplerList::take() { return std::exchange(samplers_, {}); }

SamplerChain SamplerChain::build(SamplerList samplers) {
  const auto& fns = llama();
  abi::llama_sampler_chain_params params = fns.llama_sampler_chain_default_params();
  // Keeps llama.cpp's performance timing on for this chain.
  params.no_perf = false;
  SamplerChain chain(fns.llama_sampler_chain_init(params));
  // A chain owns the samplers added to it and frees them with itself. Taking them out of the list
  // first prevents a second release, and the order of adding is the order in which they are
  // applied.
  for (abi::llama_sampler* sampler : samplers.take()) fns.llama_sampler_chain_add(chain.chain_.get(), sampler);
  return chain;
}

void SamplerChain::accept(LlamaToken token) { llama().llama_sampler_accept(chain_.get(), token); }

// llama.cpp's function also accepts the token it picks, so the samplers' state has already moved
// on when this returns.
LlamaToken SamplerChain::sample(const LlamaContext& context, std::int32_t index) {
  return llama().llama_sampler_sample(chain_.get(), context.raw(), index);
}

int SamplerChain::length() const { return llama().llama_sampler_chain_n(chain_.get()); }

std::vector<std::string> SamplerChain::names() const {
  const auto& fns = llama();
  std::vector<std::string> names;
  for (int i = 0; i < length(); ++i) names.emplace_back(fns.llama_sampler_name(fns.llama_sampler_chain_get(chain_.get(), i)));
  return names;
}

// ---- Multimodal

std::expected<MtmdBitmap, MtmdBitmapError> MtmdBitmap::from_rgb(std::uint32_t width, std::uint32_t height,
                                                                std::span<const std::uint8_t> bytes) {
  // The product is widened to 64 bits first; in 32 bits a 65536 by 65536 image would wrap to 0.
  // Three bytes make a pixel, so 2 by 2 needs exactly 12, with no padding between rows.
  if (static_cast<std::uint64_t>(width) * height * 3 != bytes.size())
    return std::unexpected(MtmdBitmapError::invalid_data_size());
  abi::mtmd_bitmap* bitmap = mtmd().mtmd_bitmap_init(width, height, bytes.data());
  if (!bitmap) return std::unexpected(MtmdBitmapError::null_result());
  return MtmdBitmap(bitmap);
}

std::size_t MtmdInputChunk::n_tokens() const { return mtmd().mtmd_input_chunk_get_n_tokens(chunk_.get()); }

MtmdInputChunkType MtmdInputChunk::chunk_type() const {
  const std::int32_t type = mtmd().mtmd_input_chunk_get_type(chunk_.get());
  // The values 0 to 2 are cast directly, so `MtmdInputChunkType` must keep the numbering of the C
  // enum.
  if (type < 0 || type > 2) programming_error(fmt::format("Unknown MTMD input chunk type: {}", type));
  return static_cast<MtmdInputChunkType>(type);
}

std::size_t MtmdInputChunks::len() const { return mtmd().mtmd_input_chunks_size(chunks_.get()); }

std::optional<MtmdInputChunk> MtmdInputChunks::get(std::size_t index) const {
  if (index >= len()) return std::nullopt;
  const abi::mtmd_input_chunk* chunk = mtmd().mtmd_input_chunks_get(chunks_.get(), index);
  if (!chunk) return std::nullopt;
  // The chunk is a view into this list, hence false for ownership, and must not be used after the
  // list is gone.
  return MtmdInputChunk(chunk, false);
}

// Looks at indices from `first` up to but not including `last`, with `start` as the lower bound:
// chunks of 20 and 700 tokens with start 512 give 700, and an empty range gives 512. Indices past
// the end are skipped.
std::size_t MtmdInputChunks::largest_chunk(std::size_t first, std::size_t last, std::size_t start) const {
  std::size_t largest = start;
  for (std::size_t i = first; i < last; ++i)
    if (auto chunk = get(i)) largest = std::max(largest, chunk->n_tokens());
  return largest;
}

std::size_t MtmdInputChunks::total_tokens() const { return mtmd().mtmd_helper_get_n_tokens(chunks_.get()); }
// Positions can be fewer than tokens, since some vision models give a whole image grid a compact
// range of positions. Advance the past by this value, not by `total_tokens`.
LlamaPos MtmdInputChunks::total_positions() const { return mtmd().mtmd_helper_get_n_pos(chunks_.get()); }

std::expected<MtmdContext, MtmdInitError> MtmdContext::init_from_file(const std::filesystem::path& projector,
                                                                      const LlamaModelHandle& text_model,
                                                                      const MtmdContextParams& params) {
  auto table = sys::runtime_libraries().mtmd();
  // A missing libmtmd is an expected state here, so it becomes an error value instead of the abort
  // in `mtmd()`.
  if (!table) return std::unexpected(MtmdInitError::not_available(table.error()));
  const auto& fns = **table;
  const std::string path = projector.string();
  if (auto nul = path.find('\0'); nul != std::string::npos) return std::unexpected(MtmdInitError::c_string(nul));
  abi::mtmd_context_params raw = fns.mtmd_context_params_default();
  raw.use_gpu = params.use_gpu;
  raw.print_timings = params.print_timings;
  raw.n_threads = params.n_threads;
  // Only a pointer is passed, into the string owned by `params`, which outlives the call below.
  raw.media_marker = params.media_marker.c_str();
  abi::mtmd_context* context = fns.mtmd_init_from_file(path.c_str(), text_model.raw(), raw);
  if (!context) return std::unexpected(MtmdInitError::null_result());
  return MtmdContext(context);
}

bool MtmdContext::decode_use_non_causal() const { return mtmd().mtmd_decode_use_non_causal(context_.get(), nullptr); }
bool MtmdContext::support_vision() const { return mtmd().mtmd_support_vision(context_.get()); }

std::expected<MtmdInputChunks, MtmdTokenizeError> MtmdContext::tokenize(
    const MtmdInputText& text, std::span<const MtmdBitmap* const> bitmaps) const {
  const auto& fns = mtmd();
  abi::mtmd_input_chunks* list = fns.mtmd_input_chunks_init();
  if (!list) programming_error("velumi-llm: mtmd_input_chunks_init returned null");
  // Takes ownership at once, so each early return below also frees the list.
  MtmdInputChunks chunks(list);
  if (auto nul = text.text.find('\0'); nul != std::string::npos)
    return std::unexpected(MtmdTokenizeError::c_string(nul));
  const abi::mtmd_input_text input{text.text.c_str(), text.text.size(), text.add_special, text.parse_special};
  std::vector<const abi::mtmd_bitmap*> pointers;
  pointers.reserve(bitmaps.size());
  // The order is kept because mtmd matches the bitmaps to the media markers in the text one by
  // one.
  for (const MtmdBitmap* bitmap : bitmaps) pointers.push_back(bitmap->raw());
  const std::int32_t result = fns.mtmd_tokenize(context_.get(), list, &input, pointers.data(), pointers.size());
  if (result != 0) return std::unexpected(MtmdTokenizeError::from_code(result));
  return chunks;
}

std::expected<LlamaPos, MtmdEvalError> MtmdContext::eval_chunks(LlamaContext& context, const MtmdInputChunks& chunks,
                                                                 LlamaPos n_past, LlamaSeqId seq_id,
                                                                 std::int32_t n_batch, bool logits_last) const {
  // Written by the helper and returned as the position at which the next evaluation goes on; on
  // failure it is dropped and only the code is reported.
  LlamaPos new_n_past = 0;
  const std::int32_t result = mtmd().mtmd_helper_eval_chunks(context_.get(), context.raw(), chunks.raw(), n_past, seq_id,
                                                             n_batch, logits_last, &new_n_past);
  if (result != 0) return std::unexpected(MtmdEvalError::eval_failure(result));
  return new_n_past;
}

}  // namespace velumi::llm
