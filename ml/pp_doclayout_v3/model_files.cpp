/*
 * Offers the config, preprocessor config and weights files to the package registry from one static
 * table; model_packages returns a view of that same table, so the span stays valid throughout the
 * run.
 */
#include "ml/pp_doclayout_v3/model_files.h"

namespace velumi::ml::pp_doclayout_v3 {
namespace {

constexpr HfModelPackage kPackages[] = {
    {.id = "model:pp-doclayout-v3:config", .order = 100, .repository = kRepository, .file_name = kConfigFile},
    {.id = "model:pp-doclayout-v3:preprocessor-config",
     .order = 101,
     .repository = kRepository,
     .file_name = kPreprocessorConfigFile},
    {.id = "model:pp-doclayout-v3:weights", .order = 102, .repository = kRepository, .file_name = kWeightsFile},
};
VELUMI_REGISTER_MODEL_PACKAGES(kPackages);

}  // namespace

std::span<const HfModelPackage> model_packages() { return kPackages; }

}  // namespace velumi::ml::pp_doclayout_v3
