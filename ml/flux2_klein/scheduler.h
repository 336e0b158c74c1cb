#pragma once
// The flow-matching schedule of one denoising run: noise levels from 1 down to
// 0 with a shift that grows with the image's token count, the Euler step
// between two levels, and the mixing of a clean latent with noise.

#include <cstddef>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"

namespace velumi::ml::flux2_klein {

struct Flux2Schedule {
  std::vector<double> sigmas;     // n levels, then a final 0
  std::vector<double> timesteps;  // 1000 · σ for the n levels
  std::size_t step_index = 0;     // the next Euler step

  // x + (σ[k+1] − σ[k]) · v, advancing `step_index`; the caller takes at most
  // n steps in all.
  Result<at::Tensor> step(const at::Tensor& velocity, const at::Tensor& latent);
  // clean · (1 − t/1000) + noise · t/1000.
  Result<at::Tensor> noise_latents(const at::Tensor& clean, double timestep, const at::Tensor& noise) const;
};

// The shift for `steps` steps over `image_tokens` tokens: linear in the step
// count between 10 and 200 steps up to 4300 tokens, fixed by the token count
// above.
double empirical_mu(std::size_t steps, std::size_t image_tokens);
// n levels evenly spaced from 1 to 1/n, shifted by e^mu.
std::vector<double> shifted_sigmas(std::size_t n, double mu);
// At least one step.
Flux2Schedule flux2_schedule(std::size_t steps, std::size_t image_tokens);

}  // namespace velumi::ml::flux2_klein
