/*
 * Keeps the detector's config, preprocessor config and weights in one constant table that is both
 * registered and returned, so the two views cannot differ.
 */
#include "ml/comic_text_bubble_detector/model_files.h"

namespace velumi::ml::comic_text_bubble_detector {
namespace {

constexpr HfModelPackage kPackages[] = {
    {.id = "model:comic-text-bubble-detector:config", .order = 113, .repository = kRepository, .file_name = kConfigFile},
    {.id = "model:comic-text-bubble-detector:preprocessor-config",
     .order = 114,
     .repository = kRepository,
     .file_name = kPreprocessorConfigFile},
    {.id = "model:comic-text-bubble-detector:weights",
     .order = 115,
     .repository = kRepository,
     .file_name = kWeightsFile},
};
VELUMI_REGISTER_MODEL_PACKAGES(kPackages);

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const HfModelPackage> model_packages() { return kPackages; }

}  // namespace velumi::ml::comic_text_bubble_detector
