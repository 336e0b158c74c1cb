/*
 * Loads the line recogniser and runs it on line images or on the text blocks of a page. Loading
 * fixes the device and number type first, then reads the settings, dictionary and weights, and
 * builds the network for that dictionary's size. Block inference cuts the lines out of the page
 * and flattens them into one list for inference_regions, which works in batches and turns decoded
 * tokens into text results. Results keep the order of the lines, and this lets them be matched
 * back to their blocks.
 */
#include "ml/mit48px_ocr/mit48px_ocr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>

#include <ATen/ATen.h>

#include "ml/common/config/json_config.h"
#include "ml/common/device/precision.h"
#include "ml/common/device/torch_device.h"
#include "ml/common/list_ops.h"
#include "ml/common/trace.h"
#include "ml/common/weights/weight_store.h"
#include "ml/mit48px_ocr/network.h"
#include "ml/mit48px_ocr/postprocess.h"
#include "ml/mit48px_ocr/preprocess.h"
#include "ml/support/log_span.h"
#include "ml/support/tensor_call.h"
#include "ml/text_block/line_images.h"

namespace velumi::ml {
namespace mit48px_ocr {
namespace {

// The whole weight file; the recogniser keeps its own copy of the bytes.
Result<std::vector<std::uint8_t>> read_weight_bytes(const std::filesystem::path& path) {
  const std::string context = fmt::format("failed to read {}", path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(std::strerror(errno)).context(context));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(Error(std::strerror(errno)).context(context));
  return bytes;
}

Result<Mit48pxConfig> read_config(const std::filesystem::path& path) {
  auto config = VELUMI_TRY_VALUE(with_context(load_mit48px_config(path), "failed to parse mit48px config"));
  // A zero width is refused at load, so strips are not prepared with an empty width limit. The
  // error carries the same context as a parse failure.
  if (config.max_width == 0)
    return fail(Error("`max_width` must be at least 1, got 0").context("failed to parse mit48px config"));
  return config;
}

// The batch as (n, 3, H, W) on the recogniser's device, in its weight type.
Result<at::Tensor> strip_tensor(StripBatch& batch, const Mit48pxOcr& ocr) {
  return tensor_try([&] {
    const auto count = static_cast<std::int64_t>(batch.count);
    // The tensor borrows the batch's memory instead of copying it, so the batch must stay alive
    // while this tensor or a view of it is in use.
    at::Tensor host = at::from_blob(batch.values.data(), {count, batch.height, batch.width, 3}, at::kFloat);
    // Values move to the device before the type change, so the conversion runs there. The permute
    // takes (n, H, W, 3) to (n, 3, H, W) as a view, and the last call lays the data out in that
    // order.
    return host.to(torch_device(ocr.device()))
        .permute({0, 3, 1, 2})
        .to(*to_scalar_type(ocr.dtype()))
        .contiguous();
  });
}

}  // namespace
}  // namespace mit48px_ocr

Mit48pxOcr::Mit48pxOcr(ComputeDevice device, DType dtype, Mit48pxConfig config, std::vector<std::string> dictionary,
                       std::shared_ptr<const mit48px_ocr::Mit48pxModel> model)
    : device_(device),
      dtype_(dtype),
      config_(std::move(config)),
      dictionary_(std::move(dictionary)),
      model_(std::move(model)) {}

Result<Mit48pxOcr> Mit48pxOcr::load(Mit48pxModelFiles files, bool cpu) {
  const ComputeDevice device = VELUMI_TRY_VALUE(ml::device(cpu));
  return load_on(std::move(files), device);
}

Result<Mit48pxOcr> Mit48pxOcr::load_on(Mit48pxModelFiles files, const ComputeDevice& device) {
  // The weights are loaded in this type and strip_tensor converts images to the same one; a
  // mismatch would make the network's operations fail.
  const DType dtype = model_dtype_for_device(device);
  Mit48pxConfig config = VELUMI_TRY_VALUE(mit48px_ocr::read_config(files.config));
  const std::string text = VELUMI_TRY_VALUE(read_config_text(files.dictionary));
  std::vector<std::string> dictionary = collect_dictionary_lines(text);
  auto bytes = VELUMI_TRY_VALUE(mit48px_ocr::read_weight_bytes(files.weights));
  const WeightStore weights = VELUMI_TRY_VALUE(WeightStore::from_safetensors_bytes(std::move(bytes), dtype, device));
  // Must run before the config and dictionary are moved into the result below, since it reads
  // both.
  auto model = VELUMI_TRY_VALUE(mit48px_ocr::Mit48pxModel::load(config, dictionary.size(), weights));
  return Mit48pxOcr(device, dtype, std::move(config), std::move(dictionary),
                    std::make_shared<const mit48px_ocr::Mit48pxModel>(std::move(model)));
}

namespace mit48px_ocr {

Result<std::vector<Mit48pxRegionResult>> inference_regions(const Mit48pxOcr& ocr, const std::vector<Image>& lines) {
  LogSpan span(kLogTarget, "inference_regions");
  // No gradient history is recorded until this function returns, which saves memory across the
  // batches.
  at::NoGradGuard no_grad;
  const Mit48pxConfig& config = ocr.config();
  std::vector<Mit48pxRegionResult> results;
  results.reserve(lines.size());
  // The last batch may be smaller: with four strips per batch, ten lines would run as 4, 4 and 2.
  // An empty list skips the loop and gives an empty result.
  for (std::size_t first = 0; first < lines.size(); first += kStripsPerBatch) {
    const std::size_t count = std::min(kStripsPerBatch, lines.size() - first);
    std::vector<Image> strips;
    strips.reserve(count);
    for (std::size_t i = first; i < first + count; ++i)
      strips.push_back(prepare_strip(lines[i], config.text_height, config.max_width));
    StripBatch batch = pack_strips(strips, config.text_height);
    // The packed batch now holds the pixels, so the separate images are released before the
    // network runs.
    strips.clear();
    const at::Tensor images = VELUMI_TRY_VALUE(strip_tensor(batch, ocr));
    trace(images, "strips");
    LogSpan forward(kLogTarget, "recognize_batch");
    // The strips share one padded tensor width, so each strip's own width is passed along with the
    // images.
    const auto recognised = VELUMI_TRY_VALUE(ocr.model().recognize_batch(images, batch.widths));
    // Ends the timing span here, so that turning tokens into text is not counted as recognition.
    forward.end();
    for (const LineRecognition& line : recognised)
      results.push_back(region_result(line, ocr.dictionary(), config.space_token));
  }
  return results;
}

Result<std::vector<Mit48pxBlockResult>> inference_text_blocks(const Mit48pxOcr& ocr, const Image& page,
                                                              const std::vector<TextBlock>& blocks) {
  LogSpan span(kLogTarget, "inference_text_blocks");
  std::vector<Image> lines;
  std::vector<std::size_t> line_blocks;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    std::vector<Image> own = extract_text_line_images(page, blocks[b]);
    // Records the block index once per line. Blocks with 2, 0 and 3 lines give 0, 0, 2, 2, 2.
    line_blocks.insert(line_blocks.end(), own.size(), b);
    lines.insert(lines.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  // One call for the whole page lets a batch hold lines from several blocks.
  const auto regions = VELUMI_TRY_VALUE(inference_regions(ocr, lines));
  // The block count is passed separately because a block without lines leaves no trace in
  // line_blocks.
  return merge_block_results(regions, line_blocks, blocks.size());
}

}  // namespace mit48px_ocr
}  // namespace velumi::ml
