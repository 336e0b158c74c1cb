#pragma once
// The "flux2-klein" engine: the generative inpainter. Like the mask
// inpainters it takes the page's segment and bubble masks, the text blocks
// and the repair brush's region, and stores the page's inpainted image; the
// redraw comes from the diffusion model (ml/flux2_klein) with fixed settings.
//
//   auto engine = Flux2KleinEngine::load_from(ml::cached_hf_files(cache), /*cpu_only=*/true);
//   auto ops = (*engine)->run(ctx);   // the page's inpainted image node

#include <memory>
#include <vector>

#include "app/pipeline/engine/engine.h"
#include "ml/flux2_klein/flux2_klein.h"
#include "ml/model_files/model_file_source.h"

namespace velumi::app::pipeline::engines {

class Flux2KleinEngine final : public Engine {
 public:
  // The registry's loader: the model files come from `engine_model_files`.
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // Fetches the transformer, then the autoencoder (errors unchanged), and
  // loads the model with `cpu_only`; `options` other than the defaults serve
  // tests.
  static Result<std::unique_ptr<Flux2KleinEngine>> load_from(
      const ml::ModelFileSource& files, bool cpu_only, const ml::flux2_klein::Flux2KleinLoadOptions& options = {});

  explicit Flux2KleinEngine(std::shared_ptr<const ml::flux2_klein::Flux2Klein> model) : model_(std::move(model)) {}

  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

  // 4 steps, strength 1, one megapixel, mask grown by 16 px, no seed.
  static ml::flux2_klein::Flux2InpaintOptions inpaint_options();

  const ml::flux2_klein::Flux2Klein& model() const { return *model_; }

 private:
  std::shared_ptr<const ml::flux2_klein::Flux2Klein> model_;
};

}  // namespace velumi::app::pipeline::engines
