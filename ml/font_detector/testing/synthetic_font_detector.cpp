/*
 * Makes a font classifier that the detector's own loader can read: tensor names and shapes are
 * learned by running the model's load function, values come from a seed, and a JSON label list
 * goes with them. Both files enter the cache under the detector's own repository and file names.
 */
#include "ml/font_detector/testing/synthetic_font_detector.h"

#include "ml/common/testing/conditioned_weights.h"
#include "ml/font_detector/font_detector.h"
#include "ml/font_detector/font_detector_model.h"

namespace velumi::ml::font_detector::testing {

std::vector<ml::testing::NamedShape> font_detector_weight_specs(FontBackboneKind kind) {
  return ml::testing::weight_specs_of(
      [&](const WeightStore& w) { return FontDetectorModel::load(w.at(kWeightPrefix), kind); });
}

std::string synthetic_font_labels(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",\n";
    const bool serif = i % 2 == 0;
    const std::string language = i % 3 == 0 ? R"("ja")" : "null";
    // The order of the tests decides the form: 9 is a multiple of 3, but 9 % 4 is 1, so it becomes
    // an array with "ja"; 2 becomes an object with no language, and 7 an object with a null one.
    if (i % 4 == 1)
      text += fmt::format(R"(["font-{}.ttf", {}, {}])", i, language, serif);
    else if (i % 3 != 0 && i % 2 == 0)
      text += fmt::format(R"({{"path": "font-{}.ttf", "serif": {}, "extra": 1}})", i, serif);
    else
      text += fmt::format(R"({{"serif": {}, "language": {}, "path": "font-{}.ttf"}})", serif, language, i);
  }
  return text + "]\n";
}

Result<void> add_synthetic_font_detector(ml::testing::TempHfCache& cache, FontBackboneKind kind, std::uint64_t seed,
                                         std::size_t label_count) {
  const auto weights =
      ml::testing::encode_safetensors(ml::testing::conditioned_weights(font_detector_weight_specs(kind), seed));
  VELUMI_TRY(cache.add_file(kRepository, kWeightsFile, weights));
  const std::string labels = synthetic_font_labels(label_count);
  VELUMI_TRY(cache.add_file(kRepository, kLabelsFile, std::vector<std::uint8_t>(labels.begin(), labels.end())));
  return {};
}

}  // namespace velumi::ml::font_detector::testing
