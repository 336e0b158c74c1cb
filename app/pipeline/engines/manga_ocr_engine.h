#pragma once
// The "manga-ocr" engine: recognises the text of every text node of a page
// with the manga recogniser (ml/manga_ocr), all of the page's regions in one
// batch, and writes each text into its node. It never adds or removes nodes
// and reads no job option.
//
//   auto engine = MangaOcrEngine::load_from(ml::cached_hf_files(cache), /*cpu_only=*/true);
//   auto ops = (*engine)->run(ctx);   // one updateNode (text) per text node

#include <memory>

#include "app/pipeline/engine/engine.h"
#include "ml/manga_ocr/manga_ocr.h"
#include "ml/model_files/model_file_source.h"

namespace velumi::app::pipeline::engines {

class MangaOcrEngine final : public Engine {
 public:
  // The registry's loader: the model files come from `engine_model_files`.
  static Result<std::unique_ptr<Engine>> load(const std::shared_ptr<runtime::RuntimeManager>& runtime,
                                              bool cpu_only);
  // The recogniser's errors are returned unchanged.
  static Result<std::unique_ptr<MangaOcrEngine>> load_from(const ml::ModelFileSource& files, bool cpu_only);

  explicit MangaOcrEngine(ml::MangaOcr ocr) : ocr_(std::move(ocr)) {}

  // A missing page or one without text nodes gives no operation (the source
  // image is not loaded). Each node's picture is its padded rectangle
  // (`crop_text_block`) of the source image.
  Result<std::vector<core::Op>> run(const EngineCtx& ctx) const override;

 private:
  ml::MangaOcr ocr_;
};

}  // namespace velumi::app::pipeline::engines
