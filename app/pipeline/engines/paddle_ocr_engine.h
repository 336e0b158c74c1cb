#pragma once
// The "paddle-ocr-vl-1.6" engine: recognises the text of every text node of
// a page with the PaddleOCR-VL vision-language recogniser (llm/paddleocr_vl,
// run through llama.cpp and libmtmd), all of the page's regions in one call,
// and writes each text into its node as the model returned it. It never
// adds or removes nodes and reads no job option.
//
//   auto engine = PaddleOcrEngine::load_from(ml::cached_hf_files(cache), *runtime, /*cpu_only=*/true);
//   auto ops = (*engine)->run(ctx);   // one updateNode (text) per text node
//
// The model serves one recognition at a time, behind a mutex; a run that
// ends abnormally (an exception) while holding it leaves it poisoned, and
// every later run fails with "PaddleOCR mutex poisoned".

#include <memory>
#include <mutex>

#include "app/pipeline/engine/engine.h"
#include "base/sync/cancellation_token.h"
#include "llm/paddleocr_vl/paddle_ocr_vl.h"
#include "ml/model_files/model_file_source.h"

namespace velumi::app::pipeline::engines {

class PaddleOcrEngine final : public Engine {
 public:
  // The registry's loader: the model files come from `engine_model_files`.
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // The process's shared llama.cpp backend (bound from `runtime`'s llama.cpp
  // directory), both model files fetched at the same time (the first failure
  // is the error, unchanged, at once: `abandon` is cancelled then, which
  // stops the other fetch of a source that watches it), then the recogniser
  // built on a worker thread ("failed to join PaddleOCR-VL loading task" when
  // that thread is lost).
  static Result<std::unique_ptr<PaddleOcrEngine>> load_from(const ml::ModelFileSource& files,
                                                            const runtime::RuntimeManager& runtime, bool cpu_only,
                                                            llm::LlamaThreads threads = {},
                                                            const sync::CancellationToken& abandon = {});

  PaddleOcrEngine(llm::PaddleOcrVl model, llm::SharedBackend backend)
      : model_(std::move(model)), backend_(std::move(backend)) {}

  // A missing page or one without text nodes gives no operation (neither
  // the source image nor the model is touched). Each node's picture is its
  // padded rectangle (`crop_text_block`) of the source image, empty ones
  // included, so nodes and results stay paired.
  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

 private:
  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // under mutex_
  mutable llm::PaddleOcrVl model_;
  llm::SharedBackend backend_;
};

}  // namespace velumi::app::pipeline::engines
