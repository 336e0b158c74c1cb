/*
 * Builds the falling noise levels of a run and moves a latent along them. `flux2_schedule` feeds
 * the shift from `empirical_mu` into `shifted_sigmas` and appends the closing 0; `step` then
 * consumes neighbouring levels in order through `step_index`, so a schedule serves one run.
 */
#include "ml/flux2_klein/scheduler.h"

#include <algorithm>
#include <cmath>

#include <ATen/ATen.h>

#include "ml/common/engine_call.h"

namespace velumi::ml::flux2_klein {

double empirical_mu(std::size_t steps, std::size_t image_tokens) {
  const double s = static_cast<double>(image_tokens);
  const double a = 0.00016927 * s + 0.45666666;
  const double b = 8.73809524e-05 * s + 1.89833333;
  if (image_tokens > 4300) return a;
  // The line passes through b at 10 steps and a at 200. For 4096 tokens a ≈ 1.150 and b ≈ 2.256,
  // so 4 steps give about 2.291.
  const double slope = (a - b) / 190.0;
  return slope * static_cast<double>(steps) + (a - 200.0 * slope);
}

std::vector<double> shifted_sigmas(std::size_t n, double mu) {
  std::vector<double> sigmas(n);
  const double shift = std::exp(mu);
  for (std::size_t i = 0; i < n; ++i) {
    // One level would divide by n - 1 = 0. For n = 4, t runs 1, 0.75, 0.5, 0.25.
    double t = n == 1 ? 1.0 : 1.0 - (1.0 - 1.0 / static_cast<double>(n)) * static_cast<double>(i) / static_cast<double>(n - 1);
    sigmas[i] = shift / (shift + (1.0 / t - 1.0));
  }
  return sigmas;
}

Flux2Schedule flux2_schedule(std::size_t steps, std::size_t image_tokens) {
  const std::size_t n = std::max<std::size_t>(steps, 1);
  Flux2Schedule schedule;
  schedule.sigmas = shifted_sigmas(n, empirical_mu(n, image_tokens));
  for (double sigma : schedule.sigmas) schedule.timesteps.push_back(1000.0 * sigma);
  schedule.sigmas.push_back(0.0);
  return schedule;
}

Result<at::Tensor> Flux2Schedule::step(const at::Tensor& velocity, const at::Tensor& latent) {
  const std::size_t k = step_index;
  if (k + 1 >= sigmas.size()) return fail("schedule of {} steps has no step {}", sigmas.size() - 1, k);
  const double dt = sigmas[k + 1] - sigmas[k];
  auto next = engine_call([&] { return latent + velocity * dt; });
  // A failed step can be retried.
  if (next) step_index = k + 1;
  return next;
}

Result<at::Tensor> Flux2Schedule::noise_latents(const at::Tensor& clean, double timestep, const at::Tensor& noise) const {
  const double s = timestep / 1000.0;
  return engine_call([&] { return clean * (1.0 - s) + noise * s; });
}

}  // namespace velumi::ml::flux2_klein
