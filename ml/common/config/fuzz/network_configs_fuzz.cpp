// Fuzz target: the networks' configuration and preprocessor-configuration
// files (config.json, preprocessor_config.json) as a model download brings
// them, each read by every reader, then checked and derived from as the
// loaders do. None may crash, hang or hold more memory than a small
// multiple of the text; a reader that fails says why.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/fuzz/heap_peak.h"
#include "base/fuzz/require.h"
#include "ml/aot_inpainting/config.h"
#include "ml/comic_text_bubble_detector/config.h"
#include "ml/comic_text_bubble_detector/preprocessor_config.h"
#include "ml/common/config/json_config.h"
#include "ml/manga_ocr/config.h"
#include "ml/manga_ocr/preprocessor_config.h"
#include "ml/mit48px_ocr/config.h"
#include "ml/pp_doclayout_v3/config.h"
#include "ml/pp_doclayout_v3/preprocessor_config.h"
#include "ml/speech_bubble_segmentation/config.h"

// The line recogniser's configuration file registers its model package
// when the program starts; the harness has no package registry to fill.
velumi::ml::ModelPackageRegistration::ModelPackageRegistration(std::span<const HfModelPackage>) {}

namespace {

namespace ml = velumi::ml;
using velumi::fuzz::require;

template <class T>
velumi::Result<T> read(std::string_view text) {
  velumi::fuzz::HeapPeak peak;
  auto config = ml::parse_json_config<T>(text);
  require(peak.bytes() <= 64 * text.size() + (1 << 20));
  if (!config) require(!config.error().to_string().empty());
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto config = read<ml::aot_inpainting::AotInpaintingConfig>(text)) (void)config->validate();
  if (auto config = read<ml::comic_text_bubble_detector::RTDetrV2Config>(text)) {
    (void)config->validate();
    (void)ml::comic_text_bubble_detector::resnet_out_channels(config->backbone_config);
  }
  (void)read<ml::comic_text_bubble_detector::RTDetrImageProcessorConfig>(text);
  (void)read<ml::manga_ocr::VisionEncoderDecoderConfig>(text);
  (void)read<ml::manga_ocr::PreprocessorConfig>(text);
  (void)read<ml::Mit48pxConfig>(text);
  (void)read<ml::pp_doclayout_v3::PPDocLayoutV3Config>(text);
  (void)read<ml::pp_doclayout_v3::PPDocLayoutV3PreprocessorConfig>(text);
  if (auto config = read<ml::speech_bubble_segmentation::SpeechBubbleSegmentationConfig>(text)) {
    if (config->validate()) (void)ml::speech_bubble_segmentation::speech_bubble_variant_scale(*config);
  }
  return 0;
}
