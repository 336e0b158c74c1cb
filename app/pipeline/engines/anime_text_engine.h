#pragma once
// The "anime-text" engine: finds the text regions of a page with the
// anime-text detector (ml/anime_text, the YOLO12 network in size n) and
// replaces the page's text nodes by one node per region, in reading order.
// It produces no mask.
//
//   auto engine = AnimeTextEngine::load_from(ml::cached_hf_files(cache), /*cpu_only=*/true);
//   auto ops = (*engine)->run(ctx);   // removals, then the new text nodes

#include <memory>

#include "app/pipeline/engine/engine.h"
#include "ml/anime_text/anime_text.h"
#include "ml/model_files/model_file_source.h"

namespace velumi::app::pipeline::engines {

class AnimeTextEngine final : public Engine {
 public:
  // The registry's loader: the model files come from `engine_model_files`.
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // Fetches "yolo12n_animetext.safetensors" ("failed to download {file} from
  // {repository}"), then builds the network ("failed to load anime text
  // YOLO n weights from {path}"); device errors come back unchanged.
  static Result<std::unique_ptr<AnimeTextEngine>> load_from(const ml::ModelFileSource& files, bool cpu_only);

  explicit AnimeTextEngine(ml::AnimeTextDetector detector) : detector_(std::move(detector)) {}

  // One removeNode per text node of the page, then one addNode per detected
  // block in the job's reading order (right to left when it gives none).
  // Errors of the source image or the model produce no operation.
  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

 private:
  ml::AnimeTextDetector detector_;
};

}  // namespace velumi::app::pipeline::engines
