/*
 * Keeps both package descriptions in one constant table, which is registered through the macro and
 * also handed out by `model_packages` as a view of static storage.
 */
#include "ml/flux2_klein/model_files.h"

namespace velumi::ml::flux2_klein {
namespace {

constexpr HfModelPackage kPackages[] = {
    {.id = "model:flux2-klein-4b:transformer-q4-k-m", .order = 140, .repository = kTransformerRepository,
     .file_name = kTransformerFile},
    {.id = "model:flux2-klein-4b:small-decoder", .order = 143, .repository = kVaeRepository, .file_name = kVaeFile},
};
VELUMI_REGISTER_MODEL_PACKAGES(kPackages);

}  // namespace

std::span<const HfModelPackage> model_packages() { return kPackages; }

}  // namespace velumi::ml::flux2_klein
