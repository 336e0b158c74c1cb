#pragma once
// Transposed 2-D convolutions computed by output phase.
//
// A transposed convolution with stride s scatters every input pixel through
// the kernel into the output. Output row Y only receives kernel rows ky with
// ky ≡ (Y + padding) mod s, so the s × s classes of output pixels ("phases")
// are each an ordinary convolution of the input with the kernel's taps of
// that class, flipped. `ConvTranspose2d` runs these phase convolutions on the
// library's regular convolution path (several times faster than its
// transposed-convolution path on the CPU, which unfolds and multiplies) and
// interleaves their outputs. The products and sums are the same as those of
// `at::conv_transpose2d`; only the order of the additions may differ, so the
// results agree to rounding.
//
// When the kernel size is a multiple of the stride (4 × 4 or 2 × 2 kernels at
// stride 2) every phase has the same number of taps and the s² phase kernels
// are stacked into one convolution with s² times the output channels, whose
// result a single gathering copy interleaves. Other sizes run one
// convolution per phase, its kernel prepared at load.

#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "ml/common/layers/conv.h"
#include "ml/common/weights/weight_store.h"

namespace velumi::ml {

// Stride, zero padding removed from both ends and extra rows and columns
// added at the bottom and right of each spatial axis (dilation 1, one group).
struct ConvTransposeSettings {
  std::int64_t stride = 1;
  std::int64_t padding = 0;
  std::int64_t output_padding = 0;
};

// A transposed convolution's kernel rearranged into its phase convolutions.
struct ConvTransposePhases {
  // Stacked phase kernels [s · s · out, in, k / s, k / s] (one convolution)
  // when `uniform`.
  at::Tensor kernel;
  // Otherwise each phase's kernel [out, in, ty, tx], in the order (ry, rx)
  // row by row; undefined for a phase without taps.
  std::vector<at::Tensor> phase_kernels = {};
  std::optional<at::Tensor> bias;  // repeated s · s times when `uniform`
  std::int64_t kernel_size = 0;
  std::int64_t out_channels = 0;
  ConvTransposeSettings settings;
  bool uniform = false;
  // Applied to the output after the bias.
  ConvActivation activation = ConvActivation::none;
  float negative_slope = 0;
  // On the CPU, the phase convolutions as packed convolutions with the
  // activation (`kernel_channels_last_on_cpu`): the stacked one when
  // `uniform`, else one per phase (a default one for a phase without taps),
  // each padded alike on both axes.
  std::vector<Conv2d> packed = {};
};

// `weight` is [in, out, k, k] as a transposed convolution stores it. Fails
// when the weight is not four-dimensional and square, the stride is below 1,
// the padding is negative or the output padding is not below the stride.
Result<ConvTransposePhases> prepare_conv_transpose_phases(const at::Tensor& weight,
                                                          const std::optional<at::Tensor>& bias,
                                                          ConvTransposeSettings settings);

// The transposed convolution of `x` [n, in, h, w]: [n, out, (h − 1)·s − 2p +
// k + op, (w − 1)·s − 2p + k + op], the value `at::conv_transpose2d` gives.
at::Tensor conv_transpose2d_by_phases(const at::Tensor& x, const ConvTransposePhases& phases);

struct ConvTranspose2d {
  at::Tensor weight;  // [in, out, k, k] as loaded (or with a batch norm folded in)
  std::optional<at::Tensor> bias;  // [out]
  ConvTransposeSettings settings;
  ConvTransposePhases phases;  // prepared by the loader

  // act(conv_transpose(x) + bias), the activation being the phases'.
  at::Tensor forward(const at::Tensor& x) const;
};

// `conv` with `activation` after its bias (packed again when it was packed).
ConvTranspose2d followed_by(ConvTranspose2d conv, ConvActivation activation, float negative_slope = 0);

// The phase convolutions of `phases` as packed convolutions on the CPU with
// the phases' activation and kernels channels-last (see `packed`).
std::vector<Conv2d> pack_phase_convolutions(const ConvTransposePhases& phases);

// "weight" [in, out, k, k] (and "bias" [out] when `with_bias`); the phase
// kernels are prepared once here.
Result<ConvTranspose2d> load_conv_transpose2d(WeightStore weights, std::int64_t in, std::int64_t out,
                                              std::int64_t k, ConvTransposeSettings settings, bool with_bias);

}  // namespace velumi::ml
