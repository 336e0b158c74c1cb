// Writes synthetic LaMa weights at the published widths into a Hugging Face
// model cache, as a finished download leaves them, so that a running Velumi
// whose data root holds that cache inpaints without downloading anything.
// For the browser test: the pictures it draws are noise, its timing is the
// real network's.
//
//   velumi-synthetic-lama <data root>/models/huggingface

#include <cstdio>
#include <filesystem>

#include "ml/common/testing/conditioned_weights.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/lama/lama_inference.h"
#include "ml/lama/testing/synthetic_lama.h"
#include "runtime/testing/hf_cache_files.h"

int main(int argc, char** argv) {
  using namespace velumi;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <hugging face cache folder>\n", argv[0]);
    return 2;
  }
  const auto specs = ml::lama::testing::lama_weight_specs(ml::lama::LamaDims{});
  const auto bytes = ml::testing::encode_safetensors(ml::testing::conditioned_weights(specs, 11));
  auto written = runtime::testing::add_hf_cache_file(std::filesystem::path(argv[1]), "0123456789abcdef0123456789abcdef01234567",
                                                     ml::lama::kRepository, ml::lama::kWeightsFile, bytes);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", written->string().c_str());
  return 0;
}
