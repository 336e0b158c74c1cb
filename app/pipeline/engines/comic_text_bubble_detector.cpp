// The "comic-text-bubble-detector" engine (comic_text_bubble_engine.h).

#include <exception>
#include <thread>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/comic_text_bubble_engine.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "base/log/log.h"
#include "ml/comic_text_bubble_detector/comic_text_bubble_detector.h"

namespace velumi::app::pipeline::engines {

namespace ctbd = ml::comic_text_bubble_detector;

// Held jointly by the engine and its detector thread, because the detached thread can still be
// working after the engine is destroyed.
struct ComicTextBubbleEngine::Shared {
  sync::Channel<DetectorRequest> requests{kDetectorQueueCapacity};
  std::atomic<bool> ended{false};
};

namespace {

constexpr ArtifactKind comic_text_bubble_detector_produces[] = {ArtifactKind::TextBoxes};
constexpr std::string_view kComicTextBubbleDetectorLog = "velumi_app::pipeline::engines::comic_text_bubble";

// An exception of the detector is that request's error, never the thread's end.
Result<ctbd::ComicTextBubbleDetection> detect_guarded(const PageDetector& detector, const image::DecodedImage& page) {
  try {
    return detector(page);
  } catch (const std::exception& e) {
    return fail(Error::from_exception(e));
  } catch (...) {
    return fail("the detector failed with an unknown exception");
  }
}

Result<PageDetector> load_guarded(const PageDetectorLoader& loader) {
  // An exception that left the thread's function would end the whole program, so it is turned into
  // a failed load here.
  try {
    return loader();
  } catch (const std::exception& e) {
    return fail(Error::from_exception(e));
  }
}

void serve_detector_requests(const std::shared_ptr<ComicTextBubbleEngine::Shared>& shared,
                             const PageDetectorLoader& loader) {
  // Loading happens on this thread while runs may already be queueing; none of them is served
  // until it is done.
  auto detector = load_guarded(loader);
  if (!detector) {
    log::error(kComicTextBubbleDetectorLog, "Failed to load detector: " + detector.error().to_string());
    // Unusable from now on; the queued requests are dropped unanswered.
    shared->ended = true;
    // Closing comes before draining so that no new request can slip in behind the loop. The ended
    // flag is already set, so a run that fails here finds the engine unusable.
    shared->requests.close();
    // Dropping a request destroys its reply sender, which wakes the waiting detect() with an empty
    // answer.
    while (shared->requests.try_recv()) {
    }
    return;
  }
  // After the engine closes the queue, this still hands out what was queued and then ends the
  // loop.
  while (auto request = shared->requests.recv()) {
    // The job waits on another thread, so its cancel probe has to be installed on this one for the
    // length of the request.
    ml::CancelScope scope(request->cancel);
    // A requester that has gone away just drops the result.
    (void)request->reply.send(detect_guarded(*detector, *request->image));
  }
  shared->ended = true;
}

}  // namespace

PageDetectorLoader detector_loader(ml::ModelFileSource files, bool cpu_only) {
  return [files = std::move(files), cpu_only]() -> Result<PageDetector> {
    // A std::function target must be copyable, so the detector sits behind a shared pointer and
    // copies of the function use the same network.
    auto detector = std::make_shared<const ctbd::ComicTextBubbleDetector>(
        VELUMI_TRY_VALUE(ctbd::ComicTextBubbleDetector::load(files, cpu_only)));
    return PageDetector([detector](const image::DecodedImage& page) { return ctbd::inference(*detector, page); });
  };
}

Result<std::unique_ptr<Engine>> ComicTextBubbleEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                            bool cpu_only) {
  // Success here means only that the thread was started. A missing model file shows up as failing
  // runs and usable() turning false, not as a load error.
  return std::unique_ptr<Engine>(start(detector_loader(engine_model_files(runtime), cpu_only)));
}

std::unique_ptr<ComicTextBubbleEngine> ComicTextBubbleEngine::start(PageDetectorLoader loader) {
  auto shared = std::make_shared<Shared>();
  // The thread captures the shared state and not the engine, and is detached so that destroying
  // the engine does not wait for a load or an inference in progress.
  std::thread([shared, loader = std::move(loader)] { serve_detector_requests(shared, loader); }).detach();
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<ComicTextBubbleEngine>(new ComicTextBubbleEngine(std::move(shared)));
}

ComicTextBubbleEngine::~ComicTextBubbleEngine() { shared_->requests.close(); }

bool ComicTextBubbleEngine::usable() const { return !shared_->ended.load(); }
std::size_t ComicTextBubbleEngine::queued_requests() const { return shared_->requests.size(); }
std::size_t ComicTextBubbleEngine::waiting_runs() const { return shared_->requests.waiting_senders(); }

Result<ctbd::ComicTextBubbleDetection> ComicTextBubbleEngine::detect(
    std::shared_ptr<const image::DecodedImage> page) const {
  auto [reply, answer] = sync::OneShot<Result<ctbd::ComicTextBubbleDetection>>::channel();
  // Blocks while the queue is full: with one request being served and 8 queued, a tenth run waits
  // here. A false result means the queue is closed.
  if (!shared_->requests.send(DetectorRequest{std::move(page), std::move(reply), ml::current_cancel_probe()}))
    return fail("[SYS] Detector thread disconnected");
  std::optional<Result<ctbd::ComicTextBubbleDetection>> detection = answer.recv();
  // An empty answer means the request was accepted but its sender was destroyed without replying,
  // as when the load fails.
  if (!detection) return fail("[SYS] Detector thread crashed");
  return std::move(*detection);
}

Result<std::vector<core::Op>> ComicTextBubbleEngine::run(const EngineCtx& ctx) const {
  store::SharedImage source = VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  // Hands over the shared pointer, not the pixels, and waits for the detector thread's answer.
  ctbd::ComicTextBubbleDetection detection = VELUMI_TRY_VALUE(detect(std::move(source)));
  return comic_text_bubble_ops(ctx.scene, ctx.page, std::move(detection.text_blocks),
                               ctx.options.reading_order_or_default());
}

std::vector<core::Op> comic_text_bubble_ops(const core::Scene& scene, const core::PageId& page,
                                            std::vector<ml::TextBlock> blocks, ReadingOrder order) {
  std::vector<PendingTextNode> pending = pending_text_nodes_from_blocks(std::move(blocks), kComicTextBubbleEngineId);
  // The order must be settled before the operations are built, as they add the nodes in list
  // order.
  sort_text_blocks_reading_order(pending, order);
  return replace_text_nodes_ops(scene, page, std::move(pending));
}

const EngineInfo& comic_text_bubble_detector_engine() {
  // Static, because builtin_engines_in_registration_order() keeps its address.
  static constexpr EngineInfo info{
      .id = kComicTextBubbleEngineId,
      .name = "Comic Text & Bubble Detector",
      .needs = {},
      .produces = comic_text_bubble_detector_produces,
      .load = ComicTextBubbleEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
