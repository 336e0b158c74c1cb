/*
 * Loads a vision-language model with its multimodal projector and reads text out of image crops,
 * one after another. Loading takes the chat template and special tokens from the model file and
 * creates the projector against the loaded model. Each crop becomes a bitmap and a rendered
 * prompt, is tokenized into chunks and evaluated in a fresh context sized for it, then continued
 * token by token until an end token, the token limit or a repeated tail. Crops share the model,
 * projector and template, but not the context, sampler or text.
 */
#include "llm/paddleocr_vl/paddle_ocr_vl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base/cpu/allowed_cpus.h"
#include "base/log/span.h"
#include "base/text/unicode_trim.h"
#include "base/text/utf8.h"
#include "llm/paddleocr_vl/ocr_prompt.h"
#include "llm/local/thread_count.h"
#include "llm/paddleocr_vl/repeated_tail.h"
#include "llm/sys/runtime_libraries.h"

namespace velumi::llm {
namespace {

using OcrClock = std::chrono::steady_clock;

constexpr std::int32_t kGpuLayers = 1000;
constexpr std::size_t kMaxPhysicalBatch = 512;
constexpr std::size_t kTemplateBufferSize = 256;
// llama.cpp's LLAMA_ATTENTION_TYPE_NON_CAUSAL.
constexpr std::int32_t kNonCausalAttention = 1;
constexpr std::string_view kTemplateKeys[] = {"tokenizer.ggml.chat_template", "tokenizer.chat_template"};

// A sum past the 64-bit maximum stays at that maximum, so a huge max_new_tokens runs into the
// context size check instead of wrapping round to a small context.
std::uint64_t ocr_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Whole seconds × 1000 plus the sub-second part's whole milliseconds.
std::uint64_t elapsed_ms(OcrClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(OcrClock::now() - start).count());
}

// Turns away NaN, infinities, zero and negative numbers; a value between 0 and 1 passes.
Result<void> check_repetition_penalty(float penalty) {
  if (!std::isfinite(penalty) || !(penalty > 0.0f)) return fail("repetition_penalty must be a positive finite number");
  return {};
}

// A special token's text with special tokens rendered, or its id in decimal.
std::string special_token_text(const LlamaModelHandle& model, LlamaToken token) {
  Utf8StreamDecoder decoder;
  auto text = model.token_to_piece(token, decoder, true, std::nullopt);
  // A failed lookup does not fail the load: token 7 without a text simply becomes "7".
  if (text) return std::move(*text);
  return std::to_string(token);
}

// The CPUs this process may use (its affinity mask, which a container's CPU
// set and `taskset` narrow, cut by its CPU quota), not all the machine has:
// more threads than that spin waiting for each other.
std::int32_t usable_processors() {
  std::size_t count = cpu::allowed_cpu_count();
  // hardware_concurrency may itself return 0 when the number is unknown, hence the floor of 1.
  if (count == 0) count = std::max(std::thread::hardware_concurrency(), 1u);
  return static_cast<std::int32_t>(std::min<std::size_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// Decodes one token at `position` in sequence 0 with logits, reusing `batch`.
Result<void> decode_one(LlamaContext& context, LlamaBatch& batch, LlamaToken token, LlamaPos position,
                        std::string_view batch_context, std::string_view decode_context) {
  // The caller's batch has room for a single token, so the previous one must go before the next is
  // added.
  batch.clear();
  const LlamaSeqId sequence[] = {0};
  if (auto added = batch.add(token, position, sequence, true); !added)
    return fail(Error(std::string(batch_context)).caused_by(added.error().to_error()));
  if (auto decoded = context.decode(batch); !decoded)
    return fail(Error(std::string(decode_context)).caused_by(decoded.error().to_error()));
  return {};
}

}  // namespace

// Greedy selection comes last because it picks from the scores the penalties have already changed.
// A penalty within float epsilon of 1 would alter nothing, so the penalty step is left out and the
// chain is greedy alone.
SamplerChain build_ocr_sampler(const LlamaModelHandle& model, float repetition_penalty, std::int32_t window) {
  const auto& fns = sys::runtime_libraries().llama;
  SamplerList list;
  if (std::fabs(repetition_penalty - 1.0f) >= std::numeric_limits<float>::epsilon())
    list.push(fns.llama_sampler_init_penalties(model.n_vocab(), window, repetition_penalty, 0.0f, 0.0f));
  list.push(fns.llama_sampler_init_greedy());
  return SamplerChain::build(std::move(list));
}

// Drops the alpha byte of each pixel, converting to RGBA first if the image has another format.
// Pixel 2, for example, is read from bytes 8 to 10 and written to bytes 6 to 8. The result is
// always width × height × 3 bytes: if the source holds too few, the loop stops early and the rest
// stays zero.
std::vector<std::uint8_t> rgb8_pixels(const image::DecodedImage& image) {
  std::optional<image::DecodedImage> converted;
  if (image.format != image::kRgba8) converted = image::to_rgba8(image);
  const image::DecodedImage& rgba = converted ? *converted : image;
  const std::size_t pixels = std::size_t{rgba.width} * rgba.height;
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels && i * 4 + 3 < rgba.pixels.size(); ++i) {
    rgb[i * 3] = rgba.pixels[i * 4];
    rgb[i * 3 + 1] = rgba.pixels[i * 4 + 1];
    rgb[i * 3 + 2] = rgba.pixels[i * 4 + 2];
  }
  return rgb;
}

PaddleOcrVl::PaddleOcrVl(PaddleOcrVl&&) noexcept = default;

PaddleOcrVl& PaddleOcrVl::operator=(PaddleOcrVl&& other) noexcept {
  // Without this check, a self-assignment would free its own model and projector below.
  if (this == &other) return *this;
  projector_.reset();  // before the model it was created against
  model_.reset();
  chat_template_ = std::move(other.chat_template_);
  bos_text_ = std::move(other.bos_text_);
  eos_text_ = std::move(other.eos_text_);
  model_ = std::move(other.model_);
  projector_ = std::move(other.projector_);
  // Replaced only after the old projector and model are gone, so the old backend outlives both.
  backend_ = std::move(other.backend_);
  eos_token_ = other.eos_token_;
  threads_ = other.threads_;
  return *this;
}

// Spells out the order instead of leaving it to the order of the members: projector, then model.
// The backend share is dropped afterwards, with the remaining members.
PaddleOcrVl::~PaddleOcrVl() {
  projector_.reset();
  model_.reset();
}

Result<void> PaddleOcrVl::multimodal_available() {
  if (auto table = sys::runtime_libraries().mtmd(); !table) return fail(std::move(table.error()));
  return {};
}

Result<PaddleOcrVl> PaddleOcrVl::load(const runtime::RuntimeManager& runtime, const std::filesystem::path& model_path,
                                      const std::filesystem::path& projector_path, bool force_cpu,
                                      SharedBackend backend, LlamaThreads threads) {
  // Binding comes first because load_bound calls through the bound function table.
  if (auto bound = sys::init_runtime_libraries(runtime); !bound)
    return fail(std::move(bound.error()).context("failed to initialize llama.cpp runtime bindings"));
  return load_bound(model_path, projector_path, force_cpu, std::move(backend), threads);
}

Result<PaddleOcrVl> PaddleOcrVl::load_bound(const std::filesystem::path& model_path,
                                            const std::filesystem::path& projector_path, bool force_cpu,
                                            SharedBackend backend, LlamaThreads threads) {
  if (!backend) return fail("the llama.cpp backend is not initialized");
  // Without libmtmd the projector cannot be created: say so before loading the model.
  if (auto mtmd = multimodal_available(); !mtmd)
    return fail(std::move(mtmd.error()).context("unable to initialize multimodal projector"));
  const auto& fns = sys::runtime_libraries().llama;
  // Offload needs both the caller's consent and a llama.cpp build that supports it. The projector
  // follows the same choice.
  const bool gpu = !force_cpu && fns.llama_supports_gpu_offload();

  // Filled step by step; on an early return its destructor frees whatever exists so far, in the
  // right order.
  PaddleOcrVl ocr;
  ocr.backend_ = backend;
  ocr.threads_ = threads;
  auto model = LlamaModelHandle::load_from_file(*backend, model_path,
                                                LlamaModelParams::defaults().with_n_gpu_layers(gpu ? kGpuLayers : 0));
  if (!model)
    return fail(Error("unable to load model from `{}`", model_path.string()).caused_by(model.error().to_error()));
  // Kept on the heap so that the model's address stays the same when `ocr` is moved; the projector
  // is created against this very object.
  ocr.model_ = std::make_unique<LlamaModelHandle>(std::move(*model));
  const LlamaModelHandle& handle = *ocr.model_;
  ocr.eos_token_ = handle.token_eos();

  // Holds the latest failed lookup and is cleared by a hit. A miss on the first key followed by a
  // hit on the second is no error; if both miss, the second key's error is reported.
  std::optional<MetaValError> lookup_error;
  for (std::string_view key : kTemplateKeys) {
    auto value = handle.meta_val_str(key, kTemplateBufferSize);
    if (value) {
      ocr.chat_template_ = std::move(*value);
      lookup_error.reset();
      break;
    }
    lookup_error = value.error();
  }
  if (lookup_error)
    return fail(Error("missing embedded PaddleOCR-VL chat template").caused_by(lookup_error->to_error()));

  ocr.bos_text_ = special_token_text(handle, handle.token_bos());
  ocr.eos_text_ = special_token_text(handle, ocr.eos_token_);

  const std::string projector_text = projector_path.string();
  if (!is_valid_utf8(projector_text)) return fail("invalid mmproj path `{}`", projector_text);

  MtmdContextParams params;
  params.use_gpu = gpu;
  params.print_timings = false;
  params.n_threads = usable_processors();
  // The tokenizer finds the image's place by this text, so it must equal what the chat template
  // writes for an image entry.
  params.media_marker = std::string(kPaddleOcrImageMarker);
  auto projector = MtmdContext::init_from_file(projector_path, handle, params);
  if (!projector)
    return fail(Error("unable to initialize multimodal projector").caused_by(projector.error().to_error()));
  ocr.projector_ = std::make_unique<MtmdContext>(std::move(*projector));
  // A projector that loads need not accept images, so the capability is asked for separately.
  if (!ocr.projector_->support_vision())
    return fail("loaded PaddleOCR-VL projector does not advertise vision support");

  log::info(kPaddleOcrLogTarget, "loaded PaddleOCR-VL model capabilities",
            {{"has_encoder", fns.llama_model_has_encoder(handle.raw())},
             {"has_decoder", fns.llama_model_has_decoder(handle.raw())},
             {"decoder_start_token", fns.llama_model_decoder_start_token(handle.raw())}});
  return ocr;
}

Result<std::vector<PaddleOcrResult>> PaddleOcrVl::recognize(std::span<const image::DecodedImage> crops,
                                                            PaddleOcrTask task, std::size_t max_new_tokens) {
  const log::Span span(log::Level::debug, kPaddleOcrLogTarget, "recognize");
  // Fixes the penalty at 1.2, the default of PaddleOcrOptions; recognize_batch takes any other.
  return recognize_batch(crops, task, PaddleOcrOptions{.max_new_tokens = max_new_tokens, .repetition_penalty = 1.2f});
}

Result<std::vector<PaddleOcrResult>> PaddleOcrVl::recognize_batch(std::span<const image::DecodedImage> crops,
                                                                  PaddleOcrTask task,
                                                                  const PaddleOcrOptions& options) {
  const log::Span span(log::Level::debug, kPaddleOcrLogTarget, "recognize_batch");
  // Checked before the loop so that a bad penalty fails even with no crops.
  VELUMI_TRY(check_repetition_penalty(options.repetition_penalty));
  const auto start = OcrClock::now();
  std::vector<PaddleOcrResult> results;
  results.reserve(crops.size());
  // Results follow the order of the crops. The first crop that fails ends the batch, and the
  // results gathered until then are dropped.
  for (const image::DecodedImage& crop : crops) results.push_back(VELUMI_TRY_VALUE(infer_one(crop, task, options)));
  log::info(kPaddleOcrLogTarget, "paddleocr-vl batch timings",
            {{"images", crops.size()},
             {"total_ms", elapsed_ms(start)},
             {"max_new_tokens", options.max_new_tokens},
             {"repetition_penalty", options.repetition_penalty}});
  return results;
}

Result<PaddleOcrResult> PaddleOcrVl::infer_one(const image::DecodedImage& crop, PaddleOcrTask task,
                                               const PaddleOcrOptions& options) {
  const log::Span span(log::Level::debug, kPaddleOcrLogTarget, "infer_one");
  VELUMI_TRY(check_repetition_penalty(options.repetition_penalty));
  const auto start = OcrClock::now();
  const auto& fns = sys::runtime_libraries().llama;
  const LlamaModelHandle& model = *model_;

  PaddleOcrResult result;
  result.width = crop.width;
  result.height = crop.height;
  result.task = task;

  const std::vector<std::uint8_t> rgb = rgb8_pixels(crop);
  auto bitmap = MtmdBitmap::from_rgb(crop.width, crop.height, rgb);
  if (!bitmap) return fail(Error("failed to create MTMD bitmap from image").caused_by(bitmap.error().to_error()));

  const std::string prompt =
      VELUMI_TRY_VALUE(render_paddle_ocr_prompt(chat_template_, bos_text_, eos_text_, task));

  const MtmdBitmap* bitmaps[] = {&*bitmap};
  // No special tokens are added here, since the template is handed the bos text and can place it
  // itself. parse_special turns such texts in the prompt into their tokens instead of plain
  // characters.
  auto chunks = projector_->tokenize(MtmdInputText{.text = prompt, .add_special = false, .parse_special = true},
                                     bitmaps);
  if (!chunks) return fail(Error("failed to tokenize multimodal OCR input").caused_by(chunks.error().to_error()));

  const std::size_t n_chunks = chunks->len();
  if (n_chunks == 0) return fail("multimodal tokenization produced no chunks");
  const std::size_t batch_size = chunks->largest_chunk(0, n_chunks, 1);
  const LlamaPos positions = chunks->total_positions();
  if (positions < 0) return fail("prompt positions overflow usize");
  const std::size_t prompt_tokens = chunks->total_tokens();
  for (std::size_t i = 0; i < n_chunks; ++i)
    if (auto chunk = chunks->get(i); chunk && chunk->chunk_type() == MtmdInputChunkType::Image)
      result.image_tokens += chunk->n_tokens();

  // Room for the prompt, all generated tokens and one more, taken by positions and by tokens
  // because the two counts can differ for an image, and at least one more than the batch. With 700
  // positions, 900 tokens, 256 new tokens and a batch of 800, the candidates are 957, 1157 and
  // 801, so 1157 is used.
  const std::uint64_t context_size = std::max(
      {ocr_saturating_add(ocr_saturating_add(static_cast<std::uint64_t>(positions), options.max_new_tokens), 1),
       ocr_saturating_add(ocr_saturating_add(prompt_tokens, options.max_new_tokens), 1),
       ocr_saturating_add(batch_size, 1)});
  if (context_size > std::numeric_limits<std::uint32_t>::max()) return fail("context size exceeds u32");

  const bool non_causal = projector_->decode_use_non_causal();
  LlamaContextParams params = LlamaContextParams::defaults();
  params.raw.n_ctx = static_cast<std::uint32_t>(context_size);
  params.raw.n_batch = static_cast<std::uint32_t>(std::min<std::size_t>(batch_size, UINT32_MAX));
  // Without causal attention a token also looks at later ones, so a chunk has to fit into one
  // physical batch and the size stays uncut. Otherwise it is capped: a batch of 900 gives n_batch
  // 900 and n_ubatch 512.
  params.raw.n_ubatch =
      static_cast<std::uint32_t>(std::min<std::size_t>(non_causal ? batch_size : std::min(batch_size, kMaxPhysicalBatch),
                                                       UINT32_MAX));
  if (non_causal) params.raw.attention_type = kNonCausalAttention;
  auto context = model.new_context(*backend_, params);
  if (!context) return fail(Error("unable to create PaddleOCR-VL llama.cpp context"));
  const std::size_t cpus = cpu::allowed_cpu_count();
  const std::int32_t generation_threads = thread_count(threads_.threads, params.raw.n_threads, cpus);
  // An unset batch thread count follows the generation setting before thread_count decides.
  const std::int32_t batch_threads =
      thread_count(threads_.batch_threads ? threads_.batch_threads : threads_.threads, params.raw.n_threads_batch, cpus);
  context->set_threads(generation_threads, batch_threads);

  // eval_chunks takes the batch size as a signed 32-bit number, so a larger one is refused before
  // the cast.
  if (batch_size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return fail("batch size exceeds i32");
  const auto prompt_start = OcrClock::now();
  // Evaluates from position 0 in sequence 0 and requests logits for the last token, which the
  // first sample reads. The value returned is the position where the first generated token goes.
  auto evaluated = projector_->eval_chunks(*context, *chunks, 0, 0, static_cast<std::int32_t>(batch_size), true);
  if (!evaluated) return fail(Error("failed to evaluate multimodal prompt").caused_by(evaluated.error().to_error()));
  const std::uint64_t prompt_ms = elapsed_ms(prompt_start);

  // Penalties over the whole context, which is sized to this crop.
  const auto window = static_cast<std::int32_t>(
      std::min<std::uint32_t>(context->n_ctx(), static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())));
  SamplerChain sampler = build_ocr_sampler(model, options.repetition_penalty, window);
  Utf8StreamDecoder decoder;
  std::vector<LlamaToken> tokens;
  std::vector<std::size_t> text_ends;  // the text's length after each accepted token
  std::string text;
  bool stopped_on_repeat = false;
  const auto generation_start = OcrClock::now();

  // With a limit of 0 the prompt is still evaluated, and the result has empty text but a filled
  // image token count.
  if (options.max_new_tokens > 0) {
    LlamaBatch batch(1, 1);  // one token per decode, refilled in place
    LlamaPos position = *evaluated;
    // A model with an encoder begins its output from a decoder start token at position 0, so
    // generation goes on at 1. A negative id means the model names no such token, and the
    // beginning-of-sequence token stands in.
    if (fns.llama_model_has_encoder(model.raw())) {
      LlamaToken start_token = fns.llama_model_decoder_start_token(model.raw());
      if (start_token < 0) start_token = model.token_bos();
      VELUMI_TRY(decode_one(*context, batch, start_token, 0, "failed to build decoder start batch",
                            "failed to decode PaddleOCR-VL decoder start token"));
      position = 1;
    }
    // Index -1 means the last logits computed: those of the prompt, or of the start token if one
    // was decoded.
    LlamaToken token = sampler.sample(*context, -1);
    while (tokens.size() < options.max_new_tokens) {
      // Leaves before the token is stored, so an end token shows up neither in the text nor in
      // token_ids.
      if (token == eos_token_ || model.is_eog_token(token)) break;
      if (token < 0) return fail("generated token id was negative");
      // The repetition penalty works on the tokens accepted here; without this call it would have
      // no history.
      sampler.accept(token);
      tokens.push_back(token);
      // One decoder serves the whole crop, since the UTF-8 bytes of one character may be spread
      // over several tokens.
      auto piece = model.token_to_piece(token, decoder, true, std::nullopt);
      // A token that renders to nothing adds nothing; it does not fail the crop.
      if (!piece && piece.error().kind() != TokenToStringError::Kind::UnknownTokenType)
        return fail(Error("failed to decode generated OCR token").caused_by(piece.error().to_error()));
      if (piece) text += *piece;
      // Recorded even if the token added no text, so that `text_ends` and `tokens` stay equally
      // long and share their indices.
      text_ends.push_back(text.size());

      if (auto cut = find_repeated_tail(text)) {
        text.resize(*cut);
        // Drops the tokens whose text reaches past the cut. With ends 3, 5, 9 and 12 and a cut at
        // 6, the last two go; the text keeps 6 bytes although the remaining tokens account for 5.
        // A token ending exactly at the cut stays.
        while (!tokens.empty() && text_ends.back() > *cut) {
          tokens.pop_back();
          text_ends.pop_back();
        }
        stopped_on_repeat = true;
        break;
      }
      // The last permitted token is not decoded, as nothing would be sampled from its logits: a
      // limit of 256 needs at most 255 decodes here.
      if (tokens.size() < options.max_new_tokens) {
        VELUMI_TRY(decode_one(*context, batch, token, position, "failed to build generation batch",
                              "failed to decode generated OCR token"));
        token = sampler.sample(*context, -1);
        ++position;
      }
    }
  }

  log::debug(kPaddleOcrLogTarget, "paddleocr-vl inference timings",
             {{"task", task_name(task)},
              {"original_width", crop.width},
              {"original_height", crop.height},
              {"prompt_total_tokens", prompt_tokens},
              {"prompt_positions", positions},
              {"batch_tokens", batch_size},
              {"num_image_tokens", result.image_tokens},
              {"prompt_ms", prompt_ms},
              {"generation_ms", elapsed_ms(generation_start)},
              {"total_ms", elapsed_ms(start)},
              {"repetition_penalty", options.repetition_penalty},
              {"stopped_on_repeat", stopped_on_repeat}});

  // Trimming touches the text alone, so `token_ids` may still hold tokens for white space removed
  // here.
  result.text = std::string(trim_unicode_whitespace(text));
  result.token_ids = std::move(tokens);
  return result;
}

}  // namespace velumi::llm
