/*
 * Maps configured names to activations and applies them, either as a separate step or as part of a
 * convolution. A loader can pass a convolution through followed_by, then ask activation_after what
 * is still to be run on its output, so that the activation is applied exactly once.
 */
#include "ml/common/layers/activation.h"

#include <array>
#include <string>
#include <utility>

#include <ATen/ATen.h>

namespace velumi::ml {

Result<LayerActivation> parse_activation(std::optional<std::string_view> name) {
  if (!name || name->empty()) return LayerActivation::identity;
  std::string lower(*name);
  // Only A to Z are changed, so the result does not depend on the locale; the error below shows
  // this lower-cased form.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, LayerActivation>, 6> kNames = {{
      {"none", LayerActivation::identity},
      {"identity", LayerActivation::identity},
      {"relu", LayerActivation::relu},
      {"gelu", LayerActivation::gelu},
      {"silu", LayerActivation::silu},
      {"swish", LayerActivation::silu},
  }};
  for (const auto& [known, activation] : kNames)
    if (lower == known) return activation;
  return fail("unsupported activation: {}", lower);
}

at::Tensor activate(LayerActivation activation, const at::Tensor& x) {
  switch (activation) {
    case LayerActivation::relu:
      return at::relu(x);
    case LayerActivation::gelu:
      return at::gelu(x, "tanh");
    case LayerActivation::silu:
      return at::silu(x);
    case LayerActivation::identity:
      break;
  }
  return x;
}

Conv2d followed_by(Conv2d conv, LayerActivation activation) {
  switch (activation) {
    case LayerActivation::relu:
      return followed_by(std::move(conv), ConvActivation::relu);
    case LayerActivation::silu:
      return followed_by(std::move(conv), ConvActivation::silu);
    case LayerActivation::gelu:
    case LayerActivation::identity:
      break;
  }
  return conv;
}

// Expects a convolution already passed through followed_by with the same activation. SiLU is then
// absorbed and identity remains; GELU leaves the convolution at none, so GELU is returned for the
// caller to run.
LayerActivation activation_after(const Conv2d& conv, LayerActivation activation) {
  return conv.activation == ConvActivation::none ? activation : LayerActivation::identity;
}

at::Tensor activate_in_place(LayerActivation activation, at::Tensor x) {
  switch (activation) {
    case LayerActivation::relu:
      return at::relu_(x);
    case LayerActivation::silu:
      return at::silu_(x);
    case LayerActivation::gelu:
      // GELU writes to a new tensor and leaves x as it was, so callers must use the returned
      // tensor.
      return at::gelu(x, "tanh");
    case LayerActivation::identity:
      break;
  }
  return x;
}

}  // namespace velumi::ml
