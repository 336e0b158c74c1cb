#pragma once
// The manga recogniser: reads the text of whole text blocks, one crop per
// block, with a ViT image encoder and a BERT text decoder decoded greedily.
//
//   auto ocr = MangaOcr::load(files, /*cpu_only=*/false);
//   auto texts = manga_ocr::inference(*ocr, crops);   // one string per crop
//
// This header is free of the tensor engine. A loaded recogniser is immutable
// and may be shared by threads. Debug spans under `kLogTarget`: "inference",
// "preprocess_images", "preprocess_single_image", "forward", "post_process".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/tokenizer/hf_tokenizer.h"
#include "ml/common/weights/dtype.h"
#include "ml/manga_ocr/post_process.h"
#include "ml/manga_ocr/preprocessor_config.h"
#include "ml/model_files/hf_model_package.h"
#include "ml/model_files/model_file_source.h"

namespace velumi::ml {

namespace manga_ocr {

inline constexpr std::string_view kLogTarget = "velumi_ml::manga_ocr";
// The most crops that go through the model at once.
inline constexpr std::size_t kMaxBatchCrops = 8;
inline constexpr std::string_view kRepository = "brightfen/manga-ocr";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kPreprocessorFile = "preprocessor_config.json";
inline constexpr std::string_view kVocabFile = "vocab.txt";
inline constexpr std::string_view kSpecialTokensFile = "special_tokens_map.json";
inline constexpr std::string_view kWeightsFile = "model.safetensors";

// The recogniser's five model packages, in registry order.
std::span<const HfModelPackage> model_packages();

class MangaOcrModel;  // manga_ocr_model.h

}  // namespace manga_ocr

class MangaOcr {
 public:
  // Fetches "config.json", "preprocessor_config.json", "vocab.txt",
  // "special_tokens_map.json" and "model.safetensors" through `files`, in
  // that order, and builds the recogniser on `ml::device(cpu_only)` in its
  // model element type. A configuration that cannot be read or parsed fails
  // with "failed to parse model config" (or "failed to parse preprocessor
  // config") over "failed to read {path}" or "failed to parse {path}"; other
  // errors are returned as they are.
  static Result<MangaOcr> load(const ModelFileSource& files, bool cpu_only);
  static Result<MangaOcr> load_on(const ModelFileSource& files, const ComputeDevice& device);

  const ComputeDevice& device() const { return device_; }
  DType dtype() const { return dtype_; }
  const manga_ocr::PreprocessorConfig& preprocessor() const { return preprocessor_; }
  const HfTokenizer& tokenizer() const { return *tokenizer_; }
  const manga_ocr::MangaOcrModel& model() const { return *model_; }

 private:
  MangaOcr() = default;

  std::shared_ptr<const manga_ocr::MangaOcrModel> model_;
  std::shared_ptr<const HfTokenizer> tokenizer_;
  ComputeDevice device_ = ComputeDevice::cpu();
  manga_ocr::PreprocessorConfig preprocessor_;
  DType dtype_ = DType::f32;
};

namespace manga_ocr {

// One text per crop, in crop order, each decoded with special tokens
// skipped and passed through `post_process`. The crops go through the model
// in batches of at most `kMaxBatchCrops`, so the memory of a call does not
// grow with the crop count; a crop without pixels (width or height 0) is
// not sent to it and reads "". Tensor engine errors end the call without texts.
Result<std::vector<std::string>> inference(const MangaOcr& ocr, std::span<const image::DecodedImage> crops);

}  // namespace manga_ocr

}  // namespace velumi::ml
