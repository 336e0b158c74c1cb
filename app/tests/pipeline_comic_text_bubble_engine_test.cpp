// The "comic-text-bubble-detector" engine: its detector thread behind a queue
// of 8 (a tenth run waits), a failed load (one ERROR event, the two "[SYS]"
// errors, the engine cache loading anew once the engine is unusable), and a
// run on the tiny synthetic model writing text nodes in reading order.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/pipeline/engine/engine_cache.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/comic_text_bubble_engine.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/tests/support/engine_run_fixture.h"
#include "base/tests/scratch_dir.h"
#include "base/log/log.h"
#include "core/tests/scene_fixtures.h"
#include "ml/comic_text_bubble_detector/comic_text_bubble_detector.h"
#include "ml/comic_text_bubble_detector/model_files.h"
#include "ml/comic_text_bubble_detector/testing/synthetic_detector.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/support/cancel_check.h"
#include "runtime/runtime_manager.h"
#include "runtime/testing/fake_hub.h"

namespace velumi::app::pipeline::engines {
namespace {

using namespace velumi::core;
using namespace velumi::core::testing;
namespace ctbd = ml::comic_text_bubble_detector;

// Drives the engine from its outermost parts inward. The queue tests pass start() a loader lambda
// that returns a hand-written detector, so threads, blocking and errors can be steered without a
// model. A Gate holds the detector thread still while the test counts queued and waiting runs, and
// opening it lets everything finish. Later tests check the pure step from text blocks to scene
// operations, then the real loader, and last a full run compared with a second detector loaded
// from the same files. error_of turns a result into text, so an unexpected success shows up as
// "(succeeded)" in a failed comparison.
std::string error_of(const auto& result) { return result ? "(succeeded)" : result.error().to_string(); }

// The 48 bytes are 4 x 4 pixels of three channels, all zero. The page is shared and const because
// a request crosses to the detector thread.
std::shared_ptr<const image::DecodedImage> small_page() {
  return std::make_shared<const image::DecodedImage>(4, 4, image::kRgb8, std::vector<std::uint8_t>(48));
}

// Waits for a state another thread reaches, without a fixed delay.
template <class Condition>
void wait_until(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

// A detector that answers once the test opens its gate.
struct Gate {
  // Must stay declared before opened, whose initializer takes the future from it. set_value() may
  // be called once only.
  std::promise<void> open;
  // A shared future lets every detector call wait on the same gate. Once it is open, later waits
  // return at once.
  std::shared_future<void> opened = open.get_future().share();
};

// The count adds up as one run held by the detector, eight in the queue and one waiting for room.
// The gate and counters are declared before the engine, so they outlive the detector lambda that
// refers to them.
TEST(ComicTextBubbleEngineQueue, ATenthRunWaitsForRoom) {
  Gate gate;
  std::atomic<int> entered{0}, served{0};
  auto engine = ComicTextBubbleEngine::start([&]() -> Result<PageDetector> {
    return PageDetector([&](const image::DecodedImage& page) -> Result<ctbd::ComicTextBubbleDetection> {
      // Counted before the wait, so the test can tell that the thread has taken a request and is
      // now blocked on the gate.
      ++entered;
      gate.opened.wait();
      ++served;
      // Copies the page size into the answer, so the width of 4 checked below shows that each run
      // got a detection of its own page.
      return ctbd::ComicTextBubbleDetection{.width = page.width, .height = page.height};
    });
  });
  // Declared after the engine: a future from std::async waits for its task when destroyed, so
  // every detect() call has ended before the engine goes away.
  std::vector<std::future<Result<ctbd::ComicTextBubbleDetection>>> runs;
  // Each run needs a thread of its own because detect() blocks until the detection is there.
  auto launch = [&] { runs.push_back(std::async(std::launch::async, [&] { return engine->detect(small_page()); })); };
  launch();  // taken by the detector thread, which blocks on the gate
  // Without this wait the first request could still be in the queue when the next eight arrive,
  // and a length of 8 would not mean that the detector holds one more.
  wait_until([&] { return entered.load() == 1; });
  for (int i = 0; i < 8; ++i) launch();
  wait_until([&] { return engine->queued_requests() == 8; });
  launch();  // the tenth
  wait_until([&] { return engine->waiting_runs() == 1; });
  // The tenth run is counted as waiting and not as queued, so the queue stays at 8. No detection
  // has finished yet, so no room was made in the meantime.
  EXPECT_EQ(engine->queued_requests(), 8u);
  EXPECT_EQ(served.load(), 0);
  // Releases the blocked detection and all later ones. The queue then drains, which makes room for
  // the tenth run as well.
  gate.open.set_value();
  for (auto& run : runs) {
    auto result = run.get();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->width, 4u);
  }
  EXPECT_EQ(served.load(), 10);
  EXPECT_TRUE(engine->usable());
}

// An exception thrown by the detector comes back as the error of the request being served, with
// the exception's text. The thread survives it, so the next request succeeds.
TEST(ComicTextBubbleEngineQueue, AnExceptionIsThatRequestsError) {
  std::atomic<int> calls{0};
  auto engine = ComicTextBubbleEngine::start([&]() -> Result<PageDetector> {
    return PageDetector([&](const image::DecodedImage&) -> Result<ctbd::ComicTextBubbleDetection> {
      // The counter goes up before the comparison, so only the first call throws.
      if (++calls == 1) throw std::runtime_error("out of memory");
      return ctbd::ComicTextBubbleDetection{};
    });
  });
  EXPECT_EQ(error_of(engine->detect(small_page())), "out of memory");
  EXPECT_TRUE(engine->detect(small_page()));
}

// The detector runs on its own thread: a Stop of the job that asked is
// heard there, and only by that job's request.
TEST(ComicTextBubbleEngineQueue, TheRequestersStopReachesTheDetectorThread) {
  auto engine = ComicTextBubbleEngine::start([&]() -> Result<PageDetector> {
    return PageDetector([&](const image::DecodedImage&) -> Result<ctbd::ComicTextBubbleDetection> {
      // Runs on the detector thread, while the CancelScope lives on the thread that called
      // detect(). The check fails only if the request brought the caller's flag along.
      VELUMI_TRY(ml::check_cancelled());
      return ctbd::ComicTextBubbleDetection{};
    });
  });
  // Stays true to the end. The second request succeeds because the scope has ended by then, not
  // because the flag was cleared.
  std::atomic<bool> stop{true};
  {
    ml::CancelScope scope(&stop);
    EXPECT_EQ(error_of(engine->detect(small_page())), "cancelled");
  }
  EXPECT_TRUE(engine->detect(small_page())) << "a later request without a Stop runs";
}

// Follows one engine from a failing load to its replacement in the cache. Requests already queued
// when the load fails get the "crashed" error, and a request made afterwards gets the
// "disconnected" one.
TEST(ComicTextBubbleEngineQueue, AFailedLoadFailsTheRunsAndLetsTheCacheLoadAnew) {
  auto capture = std::make_shared<log::CaptureSink>();
  // In place before the engine starts, since the load error is logged from the detector thread.
  log::SinkGuard guard(capture);
  Gate gate;
  auto engine = ComicTextBubbleEngine::start([&]() -> Result<PageDetector> {
    // Holds the load back until both requests are queued. If it failed earlier, a late request
    // would get the "disconnected" error instead of the expected one.
    gate.opened.wait();
    return fail("HF model file `dunmarsh/comic-text-and-bubble-detector/config.json` is not in the local cache");
  });
  std::vector<std::future<Result<ctbd::ComicTextBubbleDetection>>> runs;
  for (int i = 0; i < 2; ++i)
    runs.push_back(std::async(std::launch::async, [&] { return engine->detect(small_page()); }));
  wait_until([&] { return engine->queued_requests() == 2; });
  gate.open.set_value();
  for (auto& run : runs) EXPECT_EQ(error_of(run.get()), "[SYS] Detector thread crashed");
  // Read straight after the runs return, so the engine has to count as unusable by the time it has
  // failed its queued requests.
  EXPECT_FALSE(engine->usable());
  EXPECT_EQ(error_of(engine->detect(small_page())), "[SYS] Detector thread disconnected");
  // Two runs failed, but the cause is logged once, for the load and not for each request.
  std::size_t errors = 0;
  for (const log::Record& record : capture->records())
    if (record.level == log::Level::error && record.message.starts_with("Failed to load detector: ")) ++errors;
  EXPECT_EQ(errors, 1u);

  // The cache drops the unusable engine and loads a fresh one.
  App::Engines cache;
  // Ownership moves into the cache, so the local engine must not be used from here on.
  cache.by_id.emplace(std::string(kComicTextBubbleEngineId), std::shared_ptr<Engine>(std::move(engine)));
  // The load lambda of the record captures nothing, so the counter it raises has to be static.
  static std::atomic<int> loads{0};
  static constexpr ArtifactKind kinds[] = {ArtifactKind::TextBoxes};
  static constexpr EngineInfo fresh{
      .id = kComicTextBubbleEngineId,
      .name = "fresh",
      .needs = {},
      .produces = kinds,
      .load = [](const std::shared_ptr<runtime::RuntimeManager>&, bool) -> Result<std::unique_ptr<Engine>> {
        ++loads;
        return std::unique_ptr<Engine>(ComicTextBubbleEngine::start([]() -> Result<PageDetector> {
          return PageDetector([](const image::DecodedImage&) -> Result<ctbd::ComicTextBubbleDetection> {
            // The width of 7 marks detections of the freshly loaded engine.
            return ctbd::ComicTextBubbleDetection{.width = 7};
          });
        }));
      }};
  // The runtime may be null here because the record's loader ignores its arguments.
  auto reloaded = get_or_load_engine(cache, fresh, nullptr, true);
  ASSERT_TRUE(reloaded) << reloaded.error().to_string();
  EXPECT_EQ(loads.load(), 1);
  auto again = get_or_load_engine(cache, fresh, nullptr, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), reloaded->get());  // usable: kept
  // The first star unwraps the result and the second the pointer. The cast down is valid because
  // the loader above creates this very engine type.
  auto detected = static_cast<const ComicTextBubbleEngine&>(**reloaded).detect(small_page());
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->width, 7u);
}

// The page holds image, old text and mask at indexes 0, 1 and 2. Removing the text leaves two
// nodes, so the new text nodes go in at 2 and 3, behind the mask.
TEST(ComicTextBubbleEngineOps, TextNodesReplaceTheOldInReadingOrder) {
  auto block = [](float x, float y) {
    ml::TextBlock b;
    b.x = x;
    b.y = y;
    b.width = 40;
    b.height = 20;
    b.confidence = 0.8f;
    b.detector = std::string(ml::kComicTextBubbleDetectorName);
    return b;
  };
  TextData old;
  old.text = "old";
  const Scene scene = scene_with({page_with(pid(1), {Node{nid(1), Transform{0, 0, 100, 100, 0}, true, ImageData{}},
                                                     Node{nid(2), Transform{1, 1, 9, 9, 0}, true, old},
                                                     mask_node(nid(3), MaskRole::segment)})});
  // Left block first from the detector; right to left puts the right one first.
  const auto ops = comic_text_bubble_ops(scene, pid(1), {block(10, 10), block(300, 10)}, ReadingOrder::rtl);
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_NE(ops[0].get_if<Op::RemoveNode>(), nullptr);
  const auto* first = ops[1].get_if<Op::AddNode>();
  const auto* second = ops[2].get_if<Op::AddNode>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->at, 2u);
  EXPECT_EQ(second->at, 3u);
  EXPECT_EQ(first->node.transform.x, 300.0f);
  EXPECT_EQ(std::get<TextData>(first->node.kind).detector, std::string(kComicTextBubbleEngineId));
  // Nothing found on a page without text: nothing to do.
  EXPECT_TRUE(comic_text_bubble_ops(scene_with({page_with(pid(1), {})}), pid(1), {}, ReadingOrder::rtl).empty());
}

// The detector thread's loader on a runtime whose hub is a fake server.
TEST(ComicTextBubbleEngineLoading, FetchesTheThreeFilesInOrderBeforeTheConfigurationIsChecked) {
  // Declared first, as the runtime keeps its files under this directory and is destroyed before
  // it.
  ScratchDir dir;
  velumi::testing::FakeHttpServer hub;
  velumi::testing::HubEndpointOverride endpoint(hub.url());
  auto runtime = runtime::build_runtime_manager(
      dir.path(), true, runtime::HttpSettings{std::chrono::seconds(2), std::chrono::seconds(5), 0},
      {.client = {.clock = nullptr, .random = [] { return 0.0; }, .user_agent = {}}, .tuning = {}});
  ASSERT_TRUE(runtime) << runtime.error().to_string();
  const std::string repository(ctbd::kRepository);
  // The configuration names a decoder method the loader refuses. That makes the load end in a
  // known error before the weights, which are no real model, are parsed.
  const std::pair<std::string_view, std::string> files[] = {
      {ctbd::kConfigFile, R"({"decoder_method": "discrete"})"},
      {ctbd::kPreprocessorConfigFile, "{}"},
      {ctbd::kWeightsFile, "never read"}};
  for (const auto& [name, content] : files)
    velumi::testing::serve_hub_file(hub, {.repository = repository, .file_name = std::string(name), .content = content,
                                          .commit = "0123456789abcdef0123456789abcdef01234567", .etag = {}, .lfs = false});

  // Calls the loader directly on the test's thread, so its own error is visible. Through an engine
  // a run would only report that the detector thread crashed.
  auto detector = detector_loader(engine_model_files(*runtime), true)();
  EXPECT_EQ(error_of(detector), R"(unsupported RT-DETR decoder method "discrete"; only default is supported)");
  std::vector<std::string> fetched;
  for (const auto& request : hub.requests()) {
    // Keeps the part of the request path after the last slash, which is the file name.
    const std::string file = request.path.substr(request.path.rfind('/') + 1);
    // One file may take several requests in a row, which collapse into one entry. A file asked for
    // again after another one would still show up twice.
    if (fetched.empty() || fetched.back() != file) fetched.push_back(file);
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{"config.json", "preprocessor_config.json", "model.safetensors"}));
}

class ComicTextBubbleEngineRun : public app::testing::EngineRunFixture {
 protected:
  void SetUp() override {
    store::DecodedImage page{96, 400, store::kRgba8, std::vector<std::uint8_t>(96 * 400 * 4)};
    // Fills all four channels, alpha included. The pattern repeats every 253 bytes while a row has
    // 384, so neighbouring rows differ.
    for (std::size_t i = 0; i < page.pixels.size(); ++i) page.pixels[i] = static_cast<std::uint8_t>((i * 31) % 253);
    store_source(page);
  }
};

// Compares the engine's operations with those built from a direct inference, using a second
// detector loaded from the same synthetic files. Equal results show that the engine adds nothing
// of its own between the model and the scene.
TEST_F(ComicTextBubbleEngineRun, WritesTheDetectorsTextBlocks) {
  auto cache = ml::testing::TempHfCache::create();
  ASSERT_TRUE(cache);
  ASSERT_TRUE(ctbd::testing::add_synthetic_detector_model(*cache, ctbd::testing::tiny_detector_config(),
                                                          ctbd::testing::tiny_detector_preprocessor(), 9));
  const ml::ModelFileSource files = ml::cached_hf_files(cache->cache_dir());
  auto engine = ComicTextBubbleEngine::start(detector_loader(files, true));
  auto detector = ctbd::ComicTextBubbleDetector::load(files, true);
  ASSERT_TRUE(detector);

  TextData old;
  old.text = "old";
  const Scene scene = scene_with({page_with(pid(1), {source_node(), Node{nid(2), Transform{1, 1, 9, 9, 0}, true, old}})});
  auto ops = run(*engine, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  // What the detector finds on the page (a tall one: tiles), in reading order.
  const store::DecodedImage source = blobs_->load_image(source_).value();
  auto found = ctbd::inference(*detector, source);
  ASSERT_TRUE(found);
  const std::vector<Op> expected = comic_text_bubble_ops(scene, pid(1), found->text_blocks, ReadingOrder::rtl);
  // Without a block the loop below would compare nothing and the test would pass for the wrong
  // reason.
  ASSERT_FALSE(found->text_blocks.empty()) << "the synthetic model should find text on the page";
  ASSERT_EQ(ops->size(), 1 + found->text_blocks.size());
  ASSERT_EQ(ops->size(), expected.size());
  EXPECT_NE((*ops)[0].get_if<Op::RemoveNode>(), nullptr);
  // Starts behind the removal of the old text node. Position, box and text data are compared, and
  // the ids of the new nodes are left out.
  for (std::size_t i = 1; i < ops->size(); ++i) {
    const auto* ours = (*ops)[i].get_if<Op::AddNode>();
    const auto* theirs = expected[i].get_if<Op::AddNode>();
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(ours->at, theirs->at);
    EXPECT_EQ(ours->node.transform, theirs->node.transform);
    EXPECT_EQ(ours->node.kind, theirs->node.kind);
  }
}

}  // namespace
}  // namespace velumi::app::pipeline::engines
