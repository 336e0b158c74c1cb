// The "paddle-ocr-vl-1.6" engine: one crop per text node, read by the
// vision-language recogniser in one call, each text written into its node.

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/paddle_ocr_engine.h"
#include "app/pipeline/engines/text_recognition_steps.h"
#include "ml/paddleocr_vl/model_files.h"
#include "runtime/runtime_manager.h"

namespace velumi::app::pipeline::engines {
namespace {

// Reads one crop per text node with a vision-language model and returns the texts as node updates.
// Loading acquires the llama.cpp backend, checks that multimodal support is there, fetches the two
// model files in parallel and builds the model on a worker thread, in that order, so a cheap
// failure comes before a download. `run` prepares its crops without locking and then holds the
// mutex for the recognition alone. The crops, the results and the texts all follow the order of
// the page's text nodes.
constexpr ArtifactKind paddle_ocr_vl_needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind paddle_ocr_vl_produces[] = {ArtifactKind::OcrText};

constexpr std::size_t kMaxNewTokens = 256;

using FilePair = std::array<std::filesystem::path, 2>;

// Fetches two files of `repository` at the same time. The first to fail ends
// the wait with its error, unchanged, and cancels `abandon` so that the other
// download stops (a source built on that token ends with "cancelled"); its
// outcome is then dropped.
Result<FilePair> fetch_both(const ml::ModelFileSource& files, const sync::CancellationToken& abandon,
                            std::string_view repository, std::array<std::string_view, 2> names) {
  // The state shared with the download threads is declared outside the inner block, so it outlives
  // both threads, which reach it by reference.
  std::mutex mutex;
  std::condition_variable changed;
  std::array<std::optional<Result<std::filesystem::path>>, 2> outcomes;
  std::optional<std::size_t> first_failure;
  {
    // The order of declarations in this block matters. The lock below is destroyed first, which
    // frees the mutex, and only then do the jthread destructors join. Were the lock still held
    // during the join, a download that has yet to store its outcome would wait for it forever.
    std::array<std::jthread, 2> downloads;
    for (std::size_t i = 0; i < 2; ++i)
      downloads[i] = std::jthread([&, i] {
        Result<std::filesystem::path> outcome = files(repository, names[i]);
        std::lock_guard lock(mutex);
        // Only the first failure is recorded. The abandoned download may fail too once it is
        // cancelled, and its error must not replace the one that caused the cancellation.
        if (!outcome && !first_failure) first_failure = i;
        outcomes[i] = std::move(outcome);
        changed.notify_all();
      });
    std::unique_lock lock(mutex);
    // The predicate also covers a download that ended before the wait began, and spurious wakeups.
    // One success alone does not end the wait.
    changed.wait(lock, [&] { return first_failure || (outcomes[0] && outcomes[1]); });
    if (first_failure) abandon.cancel();
    // The threads are joined here: the abandoned download ends at its next check.
  }
  // Both threads are joined by now, so the outcomes are read without the mutex. With no failure
  // recorded, the wait can only have ended because both paths are present.
  if (first_failure) return fail(std::move(outcomes[*first_failure]->error()));
  return FilePair{std::move(**outcomes[0]), std::move(**outcomes[1])};
}

}  // namespace

Result<std::unique_ptr<Engine>> PaddleOcrEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                      bool cpu_only) {
  if (!runtime) return fail("the PaddleOCR-VL engine needs the runtime manager");
  // The two downloads share a token of their own, so that the first failure
  // stops the other one.
  const sync::CancellationToken abandon = runtime->downloads().cancellation().child();
  auto engine = load_from(ml::hf_model_files(runtime->downloads().with_cancellation(abandon)), *runtime, cpu_only,
                          {}, abandon);
  if (!engine) return fail(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

Result<std::unique_ptr<PaddleOcrEngine>> PaddleOcrEngine::load_from(const ml::ModelFileSource& files,
                                                                    const runtime::RuntimeManager& runtime,
                                                                    bool cpu_only, llm::LlamaThreads threads,
                                                                    const sync::CancellationToken& abandon) {
  llm::SharedBackend backend = VELUMI_TRY_VALUE(llm::acquire_backend(runtime));
  // Nothing is downloaded for a recogniser that cannot run.
  if (auto mtmd = llm::PaddleOcrVl::multimodal_available(); !mtmd)
    return fail(std::move(mtmd.error()).context("engine `paddle-ocr-vl-1.6` is not available"));

  namespace files_of = ml::paddleocr_vl;
  auto downloaded = fetch_both(files, abandon, files_of::kGgufRepository,
                               {files_of::kGgufModelFile, files_of::kGgufProjectorFile});
  if (!downloaded) return fail(std::move(downloaded.error()));
  const auto& [model_path, projector_path] = *downloaded;

  // The promise carries two kinds of failure: an error returned by the model's loader passes
  // through as a value, while an exception is stored and rethrown by `get`. An exception leaving
  // the thread function itself would terminate the process.
  std::promise<Result<llm::PaddleOcrVl>> loaded;
  auto result = loaded.get_future();
  std::thread worker([&] {
    try {
      loaded.set_value(
          llm::PaddleOcrVl::load(runtime, model_path, projector_path, cpu_only, backend, threads));
    } catch (...) {
      loaded.set_exception(std::current_exception());
    }
  });
  // The lambda borrows this function's locals by reference, so the worker has to end before any of
  // them is moved or destroyed. After the join the future is ready and `get` does not block.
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
  // There is one crop per node, in node order, and the cropping is done before the lock is taken
  // so that it does not hold up another run.
  const std::vector<image::DecodedImage> crops = text_block_crops(source, nodes);

  Result<std::vector<llm::PaddleOcrResult>> results = [&]() -> Result<std::vector<llm::PaddleOcrResult>> {
    // The guard sits outside the try block, so the mutex is still held when the handler sets the
    // flag. It is released when the lambda returns, before the texts are collected.
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail("PaddleOCR mutex poisoned");
    try {
      return model_.recognize(crops, llm::PaddleOcrTask::Ocr, kMaxNewTokens);
    } catch (...) {
      // Only an exception poisons the engine, and nothing here clears the flag again. An error
      // returned by `recognize` leaves it usable for the next run.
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
