#pragma once
// The PaddleOCR-VL vision-language recogniser: reads the text of image
// crops with a GGUF language model and its vision projector, run through
// llama.cpp and its multimodal library (mtmd).
//
//   auto backend = VELUMI_TRY_VALUE(acquire_backend(*runtime));
//   auto ocr = VELUMI_TRY_VALUE(PaddleOcrVl::load(*runtime, model_path, projector_path, cpu_only, backend));
//   auto results = VELUMI_TRY_VALUE(ocr.recognize(crops, PaddleOcrTask::Ocr, 256));
//
// Each crop gets its own bitmap, prompt, chunk list, context and sampler;
// nothing carries over between crops. Decoding is greedy with a repetition
// penalty and a cut of runaway repetitions (repeated_tail.h).
//
// Not re-entrant: callers serialise use (the OCR engine keeps it behind a
// mutex). Everything blocks on the calling thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "llm/local/llama_model.h"
#include "llm/paddleocr_vl/ocr_task.h"
#include "llm/safe/llama_handles.h"

namespace velumi::runtime {
class RuntimeManager;
}

namespace velumi::llm {

inline constexpr std::string_view kPaddleOcrLogTarget = "velumi_llm::paddleocr_vl";

class PaddleOcrVl {
 public:
  // Binds the runtime libraries of `runtime` ("failed to initialize
  // llama.cpp runtime bindings" over the binding's error), then as
  // `load_bound`.
  static Result<PaddleOcrVl> load(const runtime::RuntimeManager& runtime, const std::filesystem::path& model_path,
                                  const std::filesystem::path& projector_path, bool force_cpu, SharedBackend backend,
                                  LlamaThreads threads = {});
  // With the runtime libraries already bound (the backend proves it). Fails
  // with "unable to load model from `{}`", "missing embedded PaddleOCR-VL
  // chat template", "invalid mmproj path `{}`", "unable to initialize
  // multimodal projector" (at once, before the model loads, when libmtmd is
  // not available) or "loaded PaddleOCR-VL projector does not advertise
  // vision support".
  static Result<PaddleOcrVl> load_bound(const std::filesystem::path& model_path,
                                        const std::filesystem::path& projector_path, bool force_cpu,
                                        SharedBackend backend, LlamaThreads threads = {});

  // Whether the bound runtime has the multimodal library: its "the
  // multimodal library (libmtmd) is not available" error otherwise. Local
  // text generation works without it; this recogniser does not.
  static Result<void> multimodal_available();

  PaddleOcrVl(PaddleOcrVl&&) noexcept;
  PaddleOcrVl& operator=(PaddleOcrVl&&) noexcept;
  ~PaddleOcrVl();

  // `recognize_batch` with a repetition penalty of 1.2.
  Result<std::vector<PaddleOcrResult>> recognize(std::span<const image::DecodedImage> crops, PaddleOcrTask task,
                                                 std::size_t max_new_tokens);
  // One result per crop, in order; the first failed crop fails the batch.
  // Crops may be in any pixel format (read as 8-bit RGB) and the list may be empty.
  Result<std::vector<PaddleOcrResult>> recognize_batch(std::span<const image::DecodedImage> crops,
                                                       PaddleOcrTask task, const PaddleOcrOptions& options);
  Result<PaddleOcrResult> infer_one(const image::DecodedImage& crop, PaddleOcrTask task,
                                    const PaddleOcrOptions& options);

  const std::string& chat_template() const { return chat_template_; }
  const std::string& bos_text() const { return bos_text_; }
  const std::string& eos_text() const { return eos_text_; }
  LlamaToken eos_token() const { return eos_token_; }

 private:
  PaddleOcrVl() = default;

  std::string chat_template_;
  std::string bos_text_;
  std::string eos_text_;
  SharedBackend backend_;
  // Dropped projector first, then the model it was created against.
  std::unique_ptr<LlamaModelHandle> model_;
  std::unique_ptr<MtmdContext> projector_;
  LlamaToken eos_token_ = 0;
  LlamaThreads threads_;
};

// The recogniser's sampler: greedy alone when `repetition_penalty` is 1
// (within 2^-23), else repetition penalties over the last `window` tokens,
// then greedy. The recogniser passes its context's size: the whole context.
// (llama.cpp reads a window of -1 as 0, which turns the penalties off.)
SamplerChain build_ocr_sampler(const LlamaModelHandle& model, float repetition_penalty, std::int32_t window);

// The 8-bit RGB bytes of an image of any pixel format (alpha dropped).
std::vector<std::uint8_t> rgb8_pixels(const image::DecodedImage& image);

}  // namespace velumi::llm
