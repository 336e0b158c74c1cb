// The "paddle-ocr-vl-1.6" engine over a page with text boxes, on the real
// llama.cpp text side with the scripted libmtmd: what it writes and leaves
// alone, the crops it hands over, its load from the model cache, and what a
// runtime without a usable libmtmd answers (in processes of their own, as
// the libraries bind once per process).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/paddle_ocr_engine.h"
#include "app/pipeline/text/text_block_bridge.h"
#include "app/tests/multimodal/multimodal_runtime.h"
#include "app/tests/support/engine_run_fixture.h"
#include "llm/local/llama_model.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/paddleocr_vl/model_files.h"
#include "ml/text_block/mask_rect.h"

namespace velumi::app::pipeline::engines {
namespace {

using namespace velumi::core;
using namespace velumi::core::testing;
using app::testing::MtmdVariant;
using app::testing::MultimodalRuntime;

constexpr llm::LlamaThreads kOneThread{1, 1};

// Copies the shared runtime's tiny files into the cache under the repository and file names of the
// real model. Leaving out a flag gives a cache in which just that file is missing.
Result<void> add_model_files(ml::testing::TempHfCache& cache, bool model, bool projector) {
  auto& rt = MultimodalRuntime::shared();
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  namespace files = ml::paddleocr_vl;
  if (model) VELUMI_TRY(cache.add_file(files::kGgufRepository, files::kGgufModelFile, read(rt.model_path())));
  if (projector)
    VELUMI_TRY(cache.add_file(files::kGgufRepository, files::kGgufProjectorFile, read(rt.projector_path())));
  return {};
}

store::DecodedImage lettered_page() {
  store::DecodedImage page{120, 90, store::kRgba8, std::vector<std::uint8_t>(120 * 90 * 4, 255)};
  // Draws twelve rows, each one pixel high, at y = 10, 16, up to 76. The grey value equals x,
  // running from 10 to 109, so crops taken at different columns differ in content. Alpha is not
  // written and stays 255.
  for (std::uint32_t y = 10; y < 80; y += 6)
    for (std::uint32_t x = 10; x < 110; ++x)
      for (int c = 0; c < 3; ++c) page.pixels[(std::size_t(y) * 120 + x) * 4 + c] = static_cast<std::uint8_t>(x);
  return page;
}

// Each test gets its own page and model cache, while the bound libraries and the fake's settings
// are shared by the whole process and therefore reset before each test.
class PaddleOcrEngineTest : public app::testing::EngineRunFixture {
 protected:
  void SetUp() override {
    // This has to come first and be fatal: after a failed set-up the fake's function pointers may
    // still be null, and reset would call through one.
    ASSERT_EQ(MultimodalRuntime::shared().setup_error(), "");
    MultimodalRuntime::shared().fake().reset();
    store_source(lettered_page());
    auto cache = ml::testing::TempHfCache::create();
    ASSERT_TRUE(cache);
    cache_.emplace(std::move(*cache));
  }

  Result<std::unique_ptr<PaddleOcrEngine>> load_engine() {
    return PaddleOcrEngine::load_from(ml::cached_hf_files(cache_->cache_dir()), *MultimodalRuntime::shared().runtime(),
                                      true, kOneThread);
  }

  static Node text(NodeId id, Transform box, std::optional<std::string> content = std::nullopt, bool visible = true) {
    TextData data;
    data.text = std::move(content);
    data.translation = "kept";
    return Node{id, box, visible, data};
  }

  // Optional because the cache comes from a factory that can fail, which runs in SetUp, after the
  // fixture object is built. load_engine dereferences it without a check.
  std::optional<ml::testing::TempHfCache> cache_;
};

TEST_F(PaddleOcrEngineTest, WritesTheTextOfEveryTextNodeAsRead) {
  ASSERT_TRUE(add_model_files(*cache_, true, true));
  auto engine = load_engine();
  ASSERT_TRUE(engine) << engine.error().to_string();

  // Source, three text nodes (one hidden, one already read, one beyond the
  // page's right edge), a mask.
  const Scene scene = scene_with({page_with(
      pid(1), {source_node(), text(nid(2), Transform{8, 6, 50, 30, 0}, "old"), mask_node(nid(3), MaskRole::segment),
               text(nid(4), Transform{60, 40, 55, 45, 0}, std::nullopt, false),
               text(nid(5), Transform{140, 10, 5, 5, 0})})});
  // Cuts the expected crops from the same pixels that SetUp stored as the page's source, so they
  // can stand for what the engine should hand over.
  std::vector<image::DecodedImage> crops;
  for (const auto& node : page_text_nodes(*scene.page(pid(1))))
    crops.push_back(ml::crop_text_block(lettered_page(), text_block_from_text_node(node.transform, node.text())));
  ASSERT_EQ(crops.size(), 3u);

  // The same recogniser read directly: greedy decoding gives the same texts.
  auto& rt = MultimodalRuntime::shared();
  auto direct = llm::PaddleOcrVl::load(*rt.runtime(), rt.model_path(), rt.projector_path(), true, rt.backend(),
                                       kOneThread);
  ASSERT_TRUE(direct) << direct.error().to_string();
  auto expected = direct->recognize(crops, llm::PaddleOcrTask::Ocr, 256);
  ASSERT_TRUE(expected) << expected.error().to_string();

  // The direct read above went through the same fake, so its log is cleared here to leave only the
  // engine's own calls.
  rt.fake().reset();
  // Names one node, yet three updates are expected below: the engine reads each text node of the
  // page.
  options_.text_node_ids = std::vector<NodeId>{nid(2)};  // not consulted
  auto ops = run(**engine, scene);
  ASSERT_TRUE(ops) << ops.error().to_string();
  const NodeId ids[] = {nid(2), nid(4), nid(5)};
  // Fatal, because the loop indexes three operations. They are expected in page order, with the
  // hidden node and the one beyond the edge included.
  ASSERT_EQ(ops->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto* update = (*ops)[i].get_if<Op::UpdateNode>();
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->page, pid(1));
    EXPECT_EQ(update->id, ids[i]);
    // Only the text is set in the expected patch, so the comparison also fails if the engine
    // writes another field, such as the translation.
    TextDataPatch patch;
    patch.text = (*expected)[i].text;
    EXPECT_EQ(update->patch, (NodePatch{.data = patch}));
  }
  const std::string log = rt.fake().log();
  // Each search starts at the previous match, so the crops must show up in node order. The comma
  // after the height keeps a height of 30 from matching 300. Once a size is not found, the later
  // searches start at npos and fail too.
  std::size_t at = 0;
  for (const image::DecodedImage& crop : crops) {
    const std::string size = "bitmap_init(" + std::to_string(crop.width) + "x" + std::to_string(crop.height) + ",";
    at = log.find(size, at);
    EXPECT_NE(at, std::string::npos) << size << " in " << log;
  }

  // Applies the operations to a copy of the scene to see their effect: still five nodes, the
  // translation untouched and the hidden node still hidden.
  const Scene after = applied(scene, *ops);
  const Page& page = *after.page(pid(1));
  EXPECT_EQ(page.nodes.size(), 5u);
  EXPECT_EQ(std::get<TextData>(page.nodes.find(nid(2))->kind).translation, "kept");
  EXPECT_FALSE(page.nodes.find(nid(4))->visible);

  // Nothing to read: no operation, and neither the source nor the model touched.
  rt.fake().reset();
  // The scene holds no page 9; the next line tries a page that has only a mask. Both give an empty
  // list, not an error, and the empty log shows that the model was not called.
  EXPECT_TRUE(run(**engine, scene, pid(9))->empty());
  EXPECT_TRUE(run(**engine, scene_with({page_with(pid(1), {mask_node(nid(3), MaskRole::bubble)})}))->empty());
  EXPECT_EQ(rt.fake().log(), "");
  // With a text node present the source image is needed, so its absence is now an error.
  auto no_source = run(**engine, scene_with({page_with(pid(1), {text(nid(2), Transform{1, 1, 5, 5, 0})})}));
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error().to_string(), "page has no Source image node");

  // A recogniser failure comes back unchanged, with no operation.
  rt.fake().set("eval_result", 3);
  auto failed = run(**engine, scene);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "failed to evaluate multimodal prompt: Eval failed with code: 3");
  rt.fake().reset();
  // The same engine works again once the fake is reset, so a failed run leaves nothing behind that
  // blocks the next one.
  EXPECT_TRUE(run(**engine, scene));
}

TEST_F(PaddleOcrEngineTest, LoadFailsWithTheMissingFile) {
  ASSERT_TRUE(add_model_files(*cache_, true, false));
  auto no_projector = load_engine();
  ASSERT_FALSE(no_projector);
  EXPECT_EQ(no_projector.error().to_string(),
            "HF model file `PaddlePaddle/PaddleOCR-VL-1.6-GGUF/PaddleOCR-VL-1.6-GGUF-mmproj.gguf` is not in the "
            "local cache");

  // A second cache is needed because cache_ already holds the model file.
  auto empty = ml::testing::TempHfCache::create();
  ASSERT_TRUE(empty);
  ASSERT_TRUE(add_model_files(*empty, false, true));
  auto no_model = PaddleOcrEngine::load_from(ml::cached_hf_files(empty->cache_dir()),
                                             *MultimodalRuntime::shared().runtime(), true, kOneThread);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().to_string(),
            "HF model file `PaddlePaddle/PaddleOCR-VL-1.6-GGUF/PaddleOCR-VL-1.6-GGUF.gguf` is not in the local cache");

  // A projector without vision support fails the load with the recogniser's error.
  ASSERT_TRUE(add_model_files(*cache_, false, true));
  // Adding the projector completes cache_, so the load gets past the file lookup and reaches the
  // vision check. The setting outlives this test and is undone by the reset in the next SetUp.
  MultimodalRuntime::shared().fake().set("vision", 0);
  auto blind = load_engine();
  ASSERT_FALSE(blind);
  EXPECT_EQ(blind.error().to_string(), "loaded PaddleOCR-VL projector does not advertise vision support");
}

// The first download to fail ends the load with its own error at once; the
// other one, still running, is told to stop and its outcome is dropped.
TEST_F(PaddleOcrEngineTest, TheFirstFailedDownloadEndsTheLoadAndStopsTheOther) {
  namespace files = ml::paddleocr_vl;
  // Lets each file fail in turn, so the outcome cannot depend on which download the load looks at
  // first.
  for (const std::string_view failing : {files::kGgufProjectorFile, files::kGgufModelFile}) {
    SCOPED_TRACE(std::string(failing));
    // A fresh token for each round, since the round before has already cancelled its own.
    const sync::CancellationToken abandon;
    // Atomic because it is written by a download that runs alongside the failing one.
    std::atomic<bool> other_stopped = false;
    auto source = [&](std::string_view, std::string_view file) -> Result<std::filesystem::path> {
      if (file == failing) return fail("`{}` is refused", file);
      // Without the stop this would outlast the failure by a minute.
      other_stopped = abandon.wait_for(std::chrono::minutes(1));
      return fail("cancelled");
    };
    auto loaded = PaddleOcrEngine::load_from(source, *MultimodalRuntime::shared().runtime(), true, kOneThread, abandon);
    ASSERT_FALSE(loaded);
    // The message must be the refusal and not the "cancelled" that the stopped download returns.
    EXPECT_EQ(loaded.error().to_string(), fmt::format("`{}` is refused", failing));
    // Read as soon as load_from returns, so the stopped download must have ended by then. It also
    // refers to locals of this round, which would be gone if it ran on.
    EXPECT_TRUE(other_stopped);
  }
}

// In a fresh process: a runtime whose libmtmd is `variant`; prints what the
// recogniser, the engine and local text generation answer, and exits 0.
[[noreturn]] void probe_without_mtmd(MtmdVariant variant) {
  ScratchDir root;
  auto runtime = app::testing::runtime_with(root.path(), variant);
  if (!runtime) {
    std::fprintf(stderr, "set-up: %s\n", runtime.error().to_string().c_str());
    // The codes 1 to 3 tell which preparation failed; the parent accepts only 0, so each of them
    // fails the test.
    std::_Exit(1);
  }
  auto backend = llm::acquire_backend(**runtime);
  const auto model_path = root.path() / "ocr.gguf";
  // ocr_model_options is static and can be called without shared(), which would bind the complete
  // libmtmd in this process and defeat the probe.
  if (!backend || !llm::testing::write_tiny_gguf(model_path, MultimodalRuntime::ocr_model_options())) std::_Exit(2);
  std::ofstream(root.path() / "mmproj.gguf") << "projector";

  auto ocr = llm::PaddleOcrVl::load(**runtime, model_path, root.path() / "mmproj.gguf", true, *backend, kOneThread);
  auto cache = ml::testing::TempHfCache::create();
  if (!cache) std::_Exit(3);
  // The cache is empty, yet the expected error names the library and not a missing file: the
  // engine has to check for libmtmd before it asks for its files.
  auto engine = PaddleOcrEngine::load_from(ml::cached_hf_files(cache->cache_dir()), **runtime, true, kOneThread);

  // Loads the same GGUF as a plain text model, to show that the text side does not depend on
  // libmtmd. Four tokens are enough for that.
  auto model = llm::LlamaModel::load(model_path.string(), llm::LocalModel::qwen3_5_2b, true, *backend, kOneThread);
  std::string generation = "failed";
  if (model) {
    llm::GenerationParams params;
    params.max_tokens = 4;
    auto tokens = model->handle().tokenize("Hello", llm::AddBos::Always);
    if (tokens) {
      auto generated = llm::generate_tokens(model->handle(), **backend, *tokens, params, model->eos_token(), kOneThread);
      if (generated) generation = "works";
    }
  }
  // Goes to stderr because a death test matches its pattern against the child's stderr.
  std::fprintf(stderr, "recogniser: %s | engine: %s | text generation %s\n",
               ocr ? "loaded" : ocr.error().to_string().c_str(),
               engine ? "loaded" : engine.error().to_string().c_str(), generation.c_str());
  // _Exit is not bound to flush stdio buffers, so the line is pushed out first.
  std::fflush(stderr);
  std::error_code ignored;
  std::filesystem::remove_all(root.path(), ignored);  // _Exit runs no destructor
  std::_Exit(0);
}

TEST(PaddleOcrWithoutMultimodalLibrary, ReportsNotAvailableWhileTextGenerationWorks) {
  // The threadsafe style starts the test binary anew for each child instead of only forking, so no
  // library bound earlier in the parent is present there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The brackets in [(] and [|] make those characters literal in the pattern, and .* passes over
  // the loader's own wording, which differs between systems.
  EXPECT_EXIT(probe_without_mtmd(MtmdVariant::missing), ::testing::ExitedWithCode(0),
              "recogniser: unable to initialize multimodal projector: the multimodal library [(]libmtmd[)] is not "
              "available: failed to load `libmtmd.so`.* [|] "
              "engine: engine `paddle-ocr-vl-1.6` is not available: the multimodal library [(]libmtmd[)] is not "
              "available.* [|] text generation works");
  // Here the file exists, so opening it succeeds and the failure moves on to looking up its
  // functions: "failed to bind" instead of "failed to load".
  EXPECT_EXIT(probe_without_mtmd(MtmdVariant::without_eval_chunks), ::testing::ExitedWithCode(0),
              "recogniser: unable to initialize multimodal projector: the multimodal library [(]libmtmd[)] is not "
              "available: failed to bind `libmtmd.so`.* [|] "
              "engine: engine `paddle-ocr-vl-1.6` is not available.* [|] text generation works");
}

}  // namespace
}  // namespace velumi::app::pipeline::engines
