// The "paddle-ocr-vl-1.6" engine: one crop per text node, read by the
// vision-language recogniser in one call, each text written into its node.

#include <future>
#include <thread>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/paddle_ocr_engine.h"
#include "app/pipeline/engines/text_recognition_steps.h"
#include "ml/paddleocr_vl/model_files.h"

namespace velumi::app::pipeline::engines {
namespace {

constexpr ArtifactKind paddle_ocr_vl_needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind paddle_ocr_vl_produces[] = {ArtifactKind::OcrText};

constexpr std::size_t kMaxNewTokens = 256;

}  // namespace

Result<std::unique_ptr<Engine>> PaddleOcrEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                      bool cpu_only) {
  if (!runtime) return fail("the PaddleOCR-VL engine needs the runtime manager");
  auto engine = load_from(engine_model_files(runtime), *runtime, cpu_only);
  if (!engine) return fail(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

Result<std::unique_ptr<PaddleOcrEngine>> PaddleOcrEngine::load_from(const ml::ModelFileSource& files,
                                                                    const runtime::RuntimeManager& runtime,
                                                                    bool cpu_only, llm::LlamaThreads threads) {
  llm::SharedBackend backend = VELUMI_TRY_VALUE(llm::acquire_backend(runtime));
  // Nothing is downloaded for a recogniser that cannot run.
  if (auto mtmd = llm::PaddleOcrVl::multimodal_available(); !mtmd)
    return fail(std::move(mtmd.error()).context("engine `paddle-ocr-vl-1.6` is not available"));

  // Both files at once; the model's error wins when both fail, as it is waited for first.
  namespace files_of = ml::paddleocr_vl;
  auto projector_download = std::async(std::launch::async, [&files] {
    return files(files_of::kGgufRepository, files_of::kGgufProjectorFile);
  });
  auto model_path = files(files_of::kGgufRepository, files_of::kGgufModelFile);
  auto projector_path = projector_download.get();
  if (!model_path) return fail(std::move(model_path.error()));
  if (!projector_path) return fail(std::move(projector_path.error()));

  std::promise<Result<llm::PaddleOcrVl>> loaded;
  auto result = loaded.get_future();
  std::thread worker([&] {
    try {
      loaded.set_value(
          llm::PaddleOcrVl::load(runtime, *model_path, *projector_path, cpu_only, backend, threads));
    } catch (...) {
      loaded.set_exception(std::current_exception());
    }
  });
  worker.join();
  Result<llm::PaddleOcrVl> model = [&]() -> Result<llm::PaddleOcrVl> {
    try {
      return result.get();
    } catch (...) {
      return fail("failed to join PaddleOCR-VL loading task");
    }
  }();
  if (!model) return fail(std::move(model.error()));
  return std::make_unique<PaddleOcrEngine>(std::move(*model), std::move(backend));
}

Result<std::vector<core::Op>> PaddleOcrEngine::run(const EngineCtx& ctx) const {
  const core::Page* page = ctx.scene.page(ctx.page);
  if (page == nullptr) return std::vector<core::Op>{};
  const std::vector<PageTextNode> nodes = page_text_nodes(*page);
  if (nodes.empty()) return std::vector<core::Op>{};

  const store::SharedImage page_image = VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  const store::DecodedImage& source = *page_image;
  const std::vector<image::DecodedImage> crops = text_block_crops(source, nodes);

  Result<std::vector<llm::PaddleOcrResult>> results = [&]() -> Result<std::vector<llm::PaddleOcrResult>> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail("PaddleOCR mutex poisoned");
    try {
      return model_.recognize(crops, llm::PaddleOcrTask::Ocr, kMaxNewTokens);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }();
  if (!results) return fail(std::move(results.error()));

  std::vector<std::string> texts;
  texts.reserve(results->size());
  for (llm::PaddleOcrResult& result : *results) texts.push_back(std::move(result.text));
  return text_updates(ctx.page, nodes, std::move(texts));
}

const EngineInfo& paddle_ocr_vl_engine() {
  static constexpr EngineInfo info{
      .id = "paddle-ocr-vl-1.6",
      .name = "PaddleOCR-VL",
      .needs = paddle_ocr_vl_needs,
      .produces = paddle_ocr_vl_produces,
      .load = PaddleOcrEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
