#pragma once
// What the inpainting engines ("lama-manga", "aot-inpainting" and the
// generative "flux2-klein") share: gathering a page's masks, base image and
// text blocks into the inpaint mask, and storing the inpainted page. With the repair brush's region the
// base is the page's current inpainted image and every mask is cut to the
// region.

#include <memory>
#include <span>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/inpainting/inpaint_mask.h"
#include "ml/lama/lama_dims.h"
#include "ml/model_files/model_file_source.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml::lama {
class LamaModel;
}  // namespace velumi::ml::lama
namespace velumi::ml::aot_inpainting {
class AotInpaintingModel;
}  // namespace velumi::ml::aot_inpainting

namespace velumi::app::pipeline::engines {

struct InpaintInputs {
  image::DecodedImage base;     // the image to inpaint, in its decoded format
  image::DecodedImage mask;     // 8-bit grey, 255 = redraw
  image::DecodedImage bubbles;  // the bubble labels
  std::vector<ml::TextBlock> blocks;
};

// "lama-manga": the LaMa generator, window by window around the text blocks.
class LamaEngine final : public Engine {
 public:
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // The device is chosen before the weights are fetched; fetch errors are
  // returned unchanged. `dims` other than the defaults serve tests.
  static Result<std::unique_ptr<LamaEngine>> load_from(const ml::ModelFileSource& files, bool cpu_only,
                                                       const ml::lama::LamaDims& dims);
  LamaEngine(std::shared_ptr<const ml::lama::LamaModel> model, ml::ComputeDevice device)
      : model_(std::move(model)), device_(device) {}
  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

 private:
  std::shared_ptr<const ml::lama::LamaModel> model_;
  ml::ComputeDevice device_;
};

// "aot-inpainting": the AOT generator over the whole page, scaled down above
// the model's largest side.
class AotEngine final : public Engine {
 public:
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // Fetches "config.json" and "model.safetensors" ("failed to download {file}
  // from {repository}" around a fetch error), then picks the device and the
  // weight type and builds the model.
  static Result<std::unique_ptr<AotEngine>> load_from(const ml::ModelFileSource& files, bool cpu_only);
  AotEngine(std::shared_ptr<const ml::aot_inpainting::AotInpaintingModel> model, ml::ComputeDevice device,
            ml::DType dtype)
      : model_(std::move(model)), device_(device), dtype_(dtype) {}
  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;
  ml::DType dtype() const { return dtype_; }

 private:
  std::shared_ptr<const ml::aot_inpainting::AotInpaintingModel> model_;
  ml::ComputeDevice device_;
  ml::DType dtype_;
};

using InpaintMaskBuilder = image::DecodedImage (*)(const image::DecodedImage& segment,
                                                   const image::DecodedImage& bubbles,
                                                   std::span<const ml::TextBlock> blocks);

// Fails with "no Segment mask on page" / "no Bubble mask on page" (both
// looked up before any image is read) or the blob store's error. The mask
// comes from `build_mask`.
Result<InpaintInputs> collect_inpaint_inputs(const EngineCtx& ctx,
                                             InpaintMaskBuilder build_mask = ml::inpainting::build_inpaint_mask);

// 8-bit grey of the mask's size keeping only the region's pixels (the
// region's far edges saturate instead of wrapping).
image::DecodedImage restrict_mask_to_region(const image::DecodedImage& mask, const PipelineRegion& region);

// Stores the result as lossless WebP and returns the update of the page's
// inpainted image node, or the addition of one.
Result<std::vector<core::Op>> inpainted_image_ops(const EngineCtx& ctx, const image::DecodedImage& result);

}  // namespace velumi::app::pipeline::engines
