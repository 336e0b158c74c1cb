/*
 * Reads an activation from JSON, given as a bare name or as an object with the name as its key.
 * Both forms look the name up in one table, which also folds aliases into a single kind. The kind
 * then decides what is legal: one with a parameter needs the object form with a number, while the
 * others take the string or an object holding null.
 */
#include "ml/common/config/activation_function.h"

#include <array>

namespace velumi::ml {
namespace {

using Kind = ActivationFunction::Kind;

// Every accepted name, in the order an unknown name's error lists them.
constexpr std::array<std::string_view, 17> kNames = {
    "gelu",  "gelu_new", "newgelu", "relu",      "relu2", "relu6", "silu",      "sigmoid",           "hardsigmoid",
    "swiglu", "swish",   "mish",    "hardswish", "elu",   "leakyrelu", "gelu_pytorch_tanh", "gelupytorchtanh"};
// Runs parallel to `kNames`: entries 1 and 2, "gelu_new" and "newgelu", both give `Kind::newgelu`.
// A new spelling must go into both arrays at the same position.
constexpr std::array<Kind, 17> kKinds = {
    Kind::gelu,   Kind::newgelu, Kind::newgelu, Kind::relu,      Kind::relu2, Kind::relu6,     Kind::silu,
    Kind::sigmoid, Kind::hardsigmoid, Kind::swiglu, Kind::swish, Kind::mish,  Kind::hardswish, Kind::elu,
    Kind::leakyrelu, Kind::gelupytorchtanh, Kind::gelupytorchtanh};

bool has_parameter(Kind kind) { return kind == Kind::elu || kind == Kind::leakyrelu; }

Kind match(json::Source& src, std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return kKinds[i];
  src.fail(json::unknown_variant_text(name, kNames));
  return Kind::gelu;  // not reached: fail throws
}

}  // namespace
}  // namespace velumi::ml

velumi::ml::ActivationFunction velumi::json::Reader<velumi::ml::ActivationFunction>::read(Source& src) {
  using velumi::ml::ActivationFunction;
  const auto kind = src.peek();
  if (kind == Source::Kind::string) {
    std::string name(src.read_string());
    auto k = velumi::ml::match(src, name);
    // A bare "elu" is refused because it carries no parameter; no default is assumed.
    if (velumi::ml::has_parameter(k)) src.fail("invalid type: unit variant, expected newtype variant");
    return {k, 0};
  }
  if (kind != Source::Kind::object) src.fail_not_variant();
  // Copied because the name is still needed for the path step after the source has read on.
  std::string name(src.begin_variant());
  auto k = velumi::ml::match(src, name);
  src.read_colon();
  ActivationFunction out{k, 0};
  with_step(PathStep(name), [&] {
    if (velumi::ml::has_parameter(k))
      out.parameter = read_f64(src);
    else
      read_null(src);
  });
  src.end_variant();
  return out;
}
