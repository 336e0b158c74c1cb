#pragma once
// The "comic-text-bubble-detector" engine: the comic text and bubble detector
// (ml/comic_text_bubble_detector) finds text regions and balloons on the
// page's source image; its text blocks replace the page's text nodes in
// reading order (the balloons are not written anywhere).
//
// The detector lives on a thread of its own: loading the engine starts the
// thread, which fetches the model files and builds the network while runs
// already wait in a queue of 8 requests; the engine keeps only the queue.
// A failed load is logged once at ERROR ("Failed to load detector: …"), ends
// the thread and fails the waiting runs with "[SYS] Detector thread crashed"
// and later ones with "[SYS] Detector thread disconnected"; the engine then
// reports itself unusable, so the engine cache loads it anew for the next job.
//
//   auto engine = ComicTextBubbleEngine::start(detector_loader(files, /*cpu_only=*/true));
//   auto ops = engine->run(ctx);   // removals, then one addNode per text block

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "base/image/decoded_image.h"
#include "base/sync/channel.h"
#include "base/sync/one_shot.h"
#include "ml/comic_text_bubble_detector/page_detection.h"
#include "ml/model_files/model_file_source.h"
#include "ml/support/cancel_check.h"

namespace velumi::app::pipeline::engines {

inline constexpr std::string_view kComicTextBubbleEngineId = "comic-text-bubble-detector";
inline constexpr std::size_t kDetectorQueueCapacity = 8;

// One page's detection, run on the detector thread.
using PageDetector =
    std::function<Result<ml::comic_text_bubble_detector::ComicTextBubbleDetection>(const image::DecodedImage& page)>;
// Builds the page detector; called once, on the detector thread.
using PageDetectorLoader = std::function<Result<PageDetector>()>;

// The real detector from the model's files: `inference` with the score
// threshold 0.3.
PageDetectorLoader detector_loader(ml::ModelFileSource files, bool cpu_only);

// The page is shared with its other readers: a queued request holds no
// copy of it.
struct DetectorRequest {
  std::shared_ptr<const image::DecodedImage> image;
  sync::OneShot<Result<ml::comic_text_bubble_detector::ComicTextBubbleDetection>>::Sender reply;
  // The requesting job's Stop (`ml::current_cancel_probe` of the requester,
  // which waits for the reply and so keeps it alive), asked by the detector
  // thread while it serves this request.
  const ml::CancelProbe* cancel = nullptr;
};

class ComicTextBubbleEngine final : public Engine {
 public:
  // The registry's loader: the detector thread over `engine_model_files`.
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // Starts the detector thread over `loader` and returns at once.
  static std::unique_ptr<ComicTextBubbleEngine> start(PageDetectorLoader loader);

  // Closes the queue: the thread answers what is queued, frees the detector
  // and ends.
  ~ComicTextBubbleEngine() override;

  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;
  // The page's detection through the queue, waiting while 8 requests wait.
  Result<ml::comic_text_bubble_detector::ComicTextBubbleDetection> detect(
      std::shared_ptr<const image::DecodedImage> page) const;
  // False once the detector thread has ended.
  bool usable() const override;
  // Requests waiting in the queue, and runs blocked on a full queue (for
  // diagnostics and tests).
  std::size_t queued_requests() const;
  std::size_t waiting_runs() const;

  struct Shared;

 private:
  explicit ComicTextBubbleEngine(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// What a run writes: the page's text nodes removed, then one text node per
// block in reading order (the engine's id as the detector of blocks without
// one).
std::vector<core::Op> comic_text_bubble_ops(const core::Scene& scene, const core::PageId& page,
                                            std::vector<ml::TextBlock> blocks, ReadingOrder order);

}  // namespace velumi::app::pipeline::engines
