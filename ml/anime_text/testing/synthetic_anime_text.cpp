/*
 * Builds a full set of made-up weights by asking the real loader what it needs. The specs drive
 * the value generation, and the resulting tensors are either written to a path or encoded and
 * added to a cache. Both of those routes use the default class count.
 */
#include "ml/anime_text/testing/synthetic_anime_text.h"

#include <ATen/ATen.h>

#include "ml/anime_text/anime_text.h"
#include "ml/anime_text/network.h"

namespace velumi::ml::anime_text::testing {

std::vector<NamedShape> anime_text_weight_specs(AnimeTextYoloSize size, std::uint64_t num_classes) {
  // Running the loader itself keeps the names and shapes in step with the network when its layers
  // change.
  return ml::testing::weight_specs_of([&](const WeightStore& w) { return AnimeTextYolo::load(w, size, num_classes); });
}

std::vector<TensorBytes> anime_text_weights(AnimeTextYoloSize size, std::uint64_t seed, DType dtype,
                                            std::uint64_t num_classes) {
  std::vector<TensorBytes> tensors;
  for (const NamedShape& spec : anime_text_weight_specs(size, num_classes)) {
    // Matched by name suffix; the view needs a shape of exactly kRegMax elements.
    at::Tensor values = spec.name.ends_with("dfl.conv.weight")
                            ? at::arange(kRegMax, at::kFloat).div(4).view(spec.shape)
                            : ml::testing::conditioned_tensor(spec, seed);
    // The attention blocks add two residual branches each; at full scale
    // they compound over the blocks into maps of millions.
    if (spec.name.ends_with("attn.proj.bn.weight") || spec.name.ends_with("mlp.1.bn.weight")) values.mul_(0.2);
    // Values are scaled before they are converted to the stored type.
    tensors.push_back(ml::testing::tensor_bytes(spec.name, values, dtype));
  }
  return tensors;
}

Result<void> write_anime_text_weights(const std::filesystem::path& path, AnimeTextYoloSize size, std::uint64_t seed,
                                      DType dtype) {
  return ml::testing::write_safetensors(path, anime_text_weights(size, seed, dtype));
}

Result<std::filesystem::path> add_synthetic_anime_text(TempHfCache& cache, AnimeTextYoloSize size, std::uint64_t seed,
                                                       DType dtype) {
  // Filed under the name weight_file_name gives for the size, so a lookup by that name and
  // repository matches.
  return cache.add_file(kRepository, weight_file_name(size),
                        ml::testing::encode_safetensors(anime_text_weights(size, seed, dtype)));
}

}  // namespace velumi::ml::anime_text::testing
