/*
 * Assembles a recogniser from its model files and turns crops into text. `load` picks the device
 * and hands over to `load_on`, which reads the small files first and builds the network last.
 * `inference` then takes the crops that have pixels batch by batch through preprocessing,
 * `generate`, token decoding and `post_process`. `batch_index` ties the two sides together: it
 * holds the crop number behind each batch row, so a text lands at its crop's place.
 */
#include "ml/manga_ocr/manga_ocr.h"

#include <algorithm>

#include <ATen/ATen.h>

#include "ml/common/config/json_config.h"
#include "ml/common/device/precision.h"
#include "ml/common/device/torch_device.h"
#include "ml/manga_ocr/config.h"
#include "ml/manga_ocr/load_tokenizer.h"
#include "ml/manga_ocr/manga_ocr_model.h"
#include "ml/manga_ocr/preprocess.h"
#include "ml/support/log_span.h"

namespace velumi::ml {
namespace manga_ocr {
namespace {

// Names come from the constants that `load_on` passes to `files`, so package and lookup agree;
// `order` rises in the sequence `load_on` asks for the files.
constexpr HfModelPackage kPackages[] = {
    {.id = "model:manga-ocr:config", .order = 200, .repository = kRepository, .file_name = kConfigFile},
    {.id = "model:manga-ocr:preprocessor", .order = 201, .repository = kRepository, .file_name = kPreprocessorFile},
    {.id = "model:manga-ocr:vocab", .order = 202, .repository = kRepository, .file_name = kVocabFile},
    {.id = "model:manga-ocr:special-tokens", .order = 203, .repository = kRepository, .file_name = kSpecialTokensFile},
    {.id = "model:manga-ocr:weights", .order = 204, .repository = kRepository, .file_name = kWeightsFile},
};
VELUMI_REGISTER_MODEL_PACKAGES(kPackages);

}  // namespace

std::span<const HfModelPackage> model_packages() { return kPackages; }

}  // namespace manga_ocr

Result<MangaOcr> MangaOcr::load(const ModelFileSource& files, bool cpu_only) {
  auto device = VELUMI_TRY_VALUE(ml::device(cpu_only));
  return load_on(files, device);
}

Result<MangaOcr> MangaOcr::load_on(const ModelFileSource& files, const ComputeDevice& device) {
  // One element type for both sides: the weights are opened in it here, and `inference` converts
  // the pixels to it.
  const DType dtype = model_dtype_for_device(device);
  const auto config_path = VELUMI_TRY_VALUE(files(manga_ocr::kRepository, manga_ocr::kConfigFile));
  const auto preprocessor_path = VELUMI_TRY_VALUE(files(manga_ocr::kRepository, manga_ocr::kPreprocessorFile));
  const auto vocab_path = VELUMI_TRY_VALUE(files(manga_ocr::kRepository, manga_ocr::kVocabFile));
  const auto special_tokens_path = VELUMI_TRY_VALUE(files(manga_ocr::kRepository, manga_ocr::kSpecialTokensFile));

  const auto config =
      VELUMI_TRY_CONTEXT(load_json_config<manga_ocr::VisionEncoderDecoderConfig>(config_path), "failed to parse model config");
  const auto preprocessor = VELUMI_TRY_CONTEXT(load_json_config<manga_ocr::PreprocessorConfig>(preprocessor_path),
                                               "failed to parse preprocessor config");
  // The encoder's position embeddings fix its input: a crop resized to any
  // other size would cost its memory only to fail.
  if (preprocessor.do_resize && preprocessor.size != config.encoder.image_size)
    return fail("preprocessor size {} does not match the encoder's image size {}", preprocessor.size,
                config.encoder.image_size);
  // No "tokenizer.json" is offered, so the vocabulary and special token files decide the
  // tokenizer.
  auto tokenizer = VELUMI_TRY_VALUE(load_manga_ocr_tokenizer(std::nullopt, vocab_path, special_tokens_path));

  // The weights come last: a bad configuration, a size mismatch or a tokenizer error ends the load
  // before they are asked for.
  const auto weights_path = VELUMI_TRY_VALUE(files(manga_ocr::kRepository, manga_ocr::kWeightsFile));
  const auto weights = VELUMI_TRY_VALUE(WeightStore::open_safetensors(weights_path, dtype, device));
  auto model = VELUMI_TRY_VALUE(manga_ocr::MangaOcrModel::load(config, weights));

  // Filled only once every step above has succeeded. Copies of a `MangaOcr` share the one model
  // and tokenizer.
  MangaOcr ocr;
  ocr.model_ = std::make_shared<const manga_ocr::MangaOcrModel>(std::move(model));
  ocr.tokenizer_ = std::make_shared<const HfTokenizer>(std::move(tokenizer));
  ocr.device_ = device;
  ocr.preprocessor_ = preprocessor;
  ocr.dtype_ = dtype;
  return ocr;
}

namespace manga_ocr {

Result<std::vector<std::string>> inference(const MangaOcr& ocr, std::span<const image::DecodedImage> crops) {
  if (crops.empty()) return std::vector<std::string>{};
  LogSpan span(kLogTarget, "inference");
  at::NoGradGuard no_grad;

  // Crops without pixels cannot be resampled: they read "" and stay out of
  // the batch, so every other crop keeps its place.
  std::vector<std::size_t> batch_index;
  for (std::size_t i = 0; i < crops.size(); ++i)
    if (crops[i].width > 0 && crops[i].height > 0) batch_index.push_back(i);
  // One slot per crop from the start; a slot that no batch writes keeps its "".
  std::vector<std::string> texts(crops.size());
  if (batch_index.empty()) return texts;

  // Batches of a bounded size: the encoder's activations and the decoder's
  // cache grow with the batch, and a long strip has hundreds of blocks.
  const c10::ScalarType dtype = to_scalar_type(ocr.dtype()).value_or(at::kFloat);
  // 20 crops with pixels make batches of 8, 8 and 4.
  for (std::size_t first = 0; first < batch_index.size(); first += kMaxBatchCrops) {
    const std::size_t count = std::min(kMaxBatchCrops, batch_index.size() - first);
    // Declared outside the block so that the pixel tensor and any copied crops are released before
    // the text is decoded.
    std::vector<TokenIds> ids;
    {
      // Crops are referenced, not copied, when a batch is a run of crops with pixels.
      std::vector<image::DecodedImage> owned;
      // In range even when the crops are no run: the indices ascend without repeats, so the last
      // is at least `count - 1` above the first.
      std::span<const image::DecodedImage> inputs = crops.subspan(batch_index[first], count);
      // Indices 2, 3, 4 span 4 − 2 = 2 = count − 1, a run; 0, 1, 3 span 3, so those crops are
      // copied side by side.
      if (batch_index[first + count - 1] - batch_index[first] != count - 1) {
        for (std::size_t k = first; k < first + count; ++k) owned.push_back(crops[batch_index[k]]);
        inputs = owned;
      }
      at::Tensor pixel_values =
          VELUMI_TRY_VALUE(preprocess_images(inputs, ocr.preprocessor(), torch_device(ocr.device()), dtype));
      LogSpan forward(kLogTarget, "forward");
      ids = VELUMI_TRY_VALUE(ocr.model().generate(pixel_values));
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
      LogSpan post(kLogTarget, "post_process");
      // With crop 1 empty, `batch_index` is {0, 2} and row 1 of the first batch is written to
      // `texts[2]`.
      texts[batch_index[first + k]] = post_process(ocr.tokenizer().decode(ids[k], /*skip_special_tokens=*/true));
    }
  }
  return texts;
}

}  // namespace manga_ocr
}  // namespace velumi::ml
