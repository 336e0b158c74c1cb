// The "mit48px-ocr" engine: every text node of the page becomes a text block,
// the blocks are recognised together on the page's source image, and each
// node's text is replaced by its block's text.

#include "app/layers/page_layers.h"
#include "app/pipeline/engines/builtin_engines.h"
#include "app/pipeline/engines/engine_model_files.h"
#include "app/pipeline/engines/mit48px_ocr_engine.h"
#include "app/pipeline/engines/model_images.h"
#include "app/pipeline/text/text_block_bridge.h"

namespace velumi::app::pipeline::engines {
namespace {

// Reads the text of a page's text nodes and returns it as node updates; the scene itself is not
// edited here. `load` wraps `load_from`, which gathers the model files and builds the recogniser.
// `run` fills two lists in the same node order, blocks for the recogniser and ids for the way
// back, and `recognised_text_ops` joins them again through each result's block index.
constexpr ArtifactKind mit48px_ocr_needs[] = {ArtifactKind::TextBoxes};
constexpr ArtifactKind mit48px_ocr_produces[] = {ArtifactKind::OcrText};

}  // namespace

Result<std::unique_ptr<Engine>> Mit48pxOcrEngine::load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                                       bool cpu_only) {
  auto engine = load_from(engine_model_files(runtime), cpu_only);
  // The two results hold different pointer types, so the error is moved into a new result and the
  // engine is converted to its base class by hand.
  if (!engine) return fail(std::move(engine.error()));
  return std::unique_ptr<Engine>(std::move(*engine));
}

Result<std::unique_ptr<Mit48pxOcrEngine>> Mit48pxOcrEngine::load_from(const ml::ModelFileSource& files,
                                                                      bool cpu_only) {
  using namespace ml::mit48px_ocr;
  ml::Mit48pxModelFiles paths;
  // The fetches run one after another, and a failed one returns at once, so the weights are not
  // requested when the config or the dictionary cannot be had.
  paths.config = VELUMI_TRY_VALUE(files(kRepository, kConfigFile));
  paths.dictionary = VELUMI_TRY_VALUE(files(kRepository, kDictionaryFile));
  paths.weights = VELUMI_TRY_VALUE(files(kRepository, kWeightsFile));
  auto ocr = VELUMI_TRY_VALUE(ml::Mit48pxOcr::load(std::move(paths), cpu_only));
  return std::make_unique<Mit48pxOcrEngine>(std::move(ocr));
}

Result<std::vector<core::Op>> Mit48pxOcrEngine::run(const EngineCtx& ctx) const {
  const core::Page* page = ctx.scene.page(ctx.page);
  // A missing page or one without text nodes is a success with no operations, decided before the
  // source image is loaded.
  if (page == nullptr) return std::vector<core::Op>();
  const std::vector<PageTextNode> nodes = page_text_nodes(*page);
  if (nodes.empty()) return std::vector<core::Op>();

  const store::SharedImage page_image = VELUMI_TRY_VALUE(load_source_image(ctx.scene, ctx.page, ctx.blobs));
  const store::DecodedImage& source = *page_image;
  std::vector<ml::TextBlock> blocks;
  // ids[i] must stay the node that blocks[i] was made from, because a result names its block only
  // by index. Skipping a node in one list alone would put text into the wrong node.
  std::vector<core::NodeId> ids;
  blocks.reserve(nodes.size());
  ids.reserve(nodes.size());
  for (const PageTextNode& node : nodes) {
    blocks.push_back(text_block_from_text_node(node.transform, node.text()));
    ids.push_back(node.id);
  }
  const auto results =
      VELUMI_TRY_VALUE(ml::mit48px_ocr::inference_text_blocks(ocr_, model_page_image(source), blocks));
  return recognised_text_ops(ctx.page, ids, results);
}

std::vector<core::Op> recognised_text_ops(const core::PageId& page, std::span<const core::NodeId> text_nodes,
                                          const std::vector<ml::Mit48pxBlockResult>& results) {
  std::vector<core::Op> ops;
  ops.reserve(results.size());
  for (const ml::Mit48pxBlockResult& result : results) {
    // Results are matched by index, not by position. With three nodes and results for blocks 2, 0
    // and 3, nodes 2 and 0 are updated in that order and the last result is skipped. A node
    // without a result gets no operation.
    if (result.block_index >= text_nodes.size()) continue;
    core::TextDataPatch text;
    text.text = result.text;
    core::NodePatch patch;
    patch.data = core::NodeDataPatch(std::move(text));
    ops.push_back(core::Op::UpdateNode{
        .page = page, .id = text_nodes[result.block_index], .patch = std::move(patch), .prev = {}});
  }
  return ops;
}

const EngineInfo& mit48px_ocr_engine() {
  static constexpr EngineInfo info{
      .id = "mit48px-ocr",
      .name = "MIT 48px OCR",
      .needs = mit48px_ocr_needs,
      .produces = mit48px_ocr_produces,
      .load = Mit48pxOcrEngine::load,
  };
  return info;
}

}  // namespace velumi::app::pipeline::engines
