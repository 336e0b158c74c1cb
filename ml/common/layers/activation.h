#pragma once
// The activations of the detection-transformer layers, chosen by the name a
// model's configuration gives ("relu", "gelu", "silu", …). GELU is the tanh
// approximation, 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³))).

#include <cstdint>
#include <optional>
#include <string_view>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/conv.h"

namespace velumi::ml {

enum class LayerActivation : std::uint8_t { identity, relu, gelu, silu };

// Absent or empty: identity. Otherwise the name, ASCII letters lower-cased,
// must be "none", "identity", "relu", "gelu", "silu" or "swish"; any other
// fails with "unsupported activation: {lower-cased name}".
Result<LayerActivation> parse_activation(std::optional<std::string_view> name);

// Identity returns `x` itself.
at::Tensor activate(LayerActivation activation, const at::Tensor& x);
// The same, overwriting `x` where the engine can (a fresh intermediate that
// nothing else holds); returns the result.
at::Tensor activate_in_place(LayerActivation activation, at::Tensor x);

// `conv` with `activation` as its own where a convolution can apply it
// (identity, ReLU, SiLU); otherwise `conv` unchanged, and its caller applies
// the activation (`activation_after`).
Conv2d followed_by(Conv2d conv, LayerActivation activation);
// What is left of `activation` after `conv`, which may have applied it.
LayerActivation activation_after(const Conv2d& conv, LayerActivation activation);

}  // namespace velumi::ml
