#pragma once
// 1-D and 2-D convolution layers, their loaders and the kernel re-layout that
// convolution kernels get while the ZLUDA layer is active (a fresh buffer of
// rows one element longer, viewed back to the kernel's shape: the values never
// change, only where the kernel lives).

#include <cstdint>
#include <memory>
#include <optional>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {

// One record for 1-D and 2-D convolutions; padding applies equally at both
// ends of every spatial axis. `groups` is at least 1.
struct ConvSettings {
  std::int64_t padding = 0;
  std::int64_t stride = 1;
  std::int64_t dilation = 1;
  std::int64_t groups = 1;
};

// What a convolution applies to its output after the bias.
enum class ConvActivation : std::uint8_t { none, relu, leaky_relu, silu, sigmoid };

class OnednnConvolution;

struct Conv2d {
  at::Tensor weight;  // [out, in / groups, k, k]
  std::optional<at::Tensor> bias;  // [out]
  ConvSettings settings;
  ConvActivation activation = ConvActivation::none;
  float negative_slope = 0;  // of `leaky_relu`
  // The convolution packed at load for the processor's oneDNN kernels
  // (`kernel_channels_last_on_cpu`): its kernel reordered once, the
  // activation applied in the same pass. Runs channels-last F32 maps on the
  // CPU; any other map takes the library's convolution.
  std::shared_ptr<const OnednnConvolution> packed = nullptr;

  // act(conv(x) + bias).
  at::Tensor forward(const at::Tensor& x) const;
  // into ← act(conv(x) + bias + into), in place: `into` has the output's
  // shape and nothing else reads it.
  void forward_adding_into(const at::Tensor& x, at::Tensor& into) const;
};

// `conv` with `activation` after its bias (packed again when it was packed).
Conv2d followed_by(Conv2d conv, ConvActivation activation, float negative_slope = 0);

// act(conv(x)) for a block whose activation `act` its convolution may apply
// itself (packed with it at load) or not (built without).
at::Tensor forward_then(const Conv2d& conv, const at::Tensor& x, ConvActivation act, float negative_slope = 0);

// The activation applied to `y` in place; returns `y`.
at::Tensor& activate_conv_output(at::Tensor& y, ConvActivation activation, float negative_slope);

struct Conv1d {
  at::Tensor weight;  // [out, in / groups, k]
  std::optional<at::Tensor> bias;
  ConvSettings settings;

  at::Tensor forward(const at::Tensor& x) const;
};

// Fetch "weight" (and "bias"), then apply `fix_conv2d_weight_for_zluda`.
Result<Conv2d> load_conv2d(std::int64_t in, std::int64_t out, std::int64_t k, ConvSettings settings,
                           WeightStore weights);
Result<Conv2d> load_conv2d_no_bias(std::int64_t in, std::int64_t out, std::int64_t k, ConvSettings settings,
                                   WeightStore weights);

// Read the process's ZLUDA-active flag.
Result<Conv2d> fix_conv2d_weight_for_zluda(Conv2d layer);
Result<Conv1d> fix_conv1d_weight_for_zluda(at::Tensor weight, std::optional<at::Tensor> bias, ConvSettings settings);
// The same with the flag given.
Result<Conv2d> fix_conv2d_weight_for_zluda(Conv2d layer, bool zluda_active);
Result<Conv1d> fix_conv1d_weight_for_zluda(at::Tensor weight, std::optional<at::Tensor> bias, ConvSettings settings,
                                           bool zluda_active);

}  // namespace velumi::ml
