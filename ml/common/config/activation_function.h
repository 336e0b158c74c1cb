#pragma once
// The activation named in a model file (the recogniser encoder's `hidden_act`):
// a string such as "gelu" or {"relu": null}, or, for the two activations with
// a parameter, {"elu": 1.0} / {"leakyrelu": 0.01}. "gelu_new" is an alias of
// "newgelu" and "gelu_pytorch_tanh" of "gelupytorchtanh".

#include <cstdint>
#include <string_view>

#include "base/json/read.h"

namespace velumi::ml {

struct ActivationFunction {
  enum class Kind : std::uint8_t {
    gelu,
    newgelu,
    relu,
    relu2,
    relu6,
    silu,
    sigmoid,
    hardsigmoid,
    swiglu,
    swish,
    mish,
    hardswish,
    elu,
    leakyrelu,
    gelupytorchtanh,
  };

  Kind kind = Kind::gelu;
  // The parameter of elu and leakyrelu; 0 for the others.
  double parameter = 0;

  bool operator==(const ActivationFunction&) const = default;
};

}  // namespace velumi::ml

template <>
struct velumi::json::Reader<velumi::ml::ActivationFunction> {
  static velumi::ml::ActivationFunction read(Source& src);
};
