#include "ml/common/layers/conv_transpose.h"

#include "ml/common/layers/channels_last.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <vector>

namespace velumi::ml {
namespace {

// Where one phase r of one spatial axis lands: output positions first,
// first + s, … (`count` of them), each the correlation of `taps` flipped
// kernel taps with the input window ending at input row q, q running from
// q_min. The input is padded by `pad_low` before and `pad_high` after (a
// negative value crops) so that a plain convolution yields exactly them.
struct PhaseAxis {
  std::int64_t taps = 0;
  std::int64_t first = 0;
  std::int64_t count = 0;
  std::int64_t pad_low = 0;
  std::int64_t pad_high = 0;
};

PhaseAxis phase_axis(std::int64_t r, std::int64_t in, std::int64_t out, std::int64_t k,
                     const ConvTransposeSettings& s) {
  PhaseAxis axis;
  axis.taps = r < k ? (k - r + s.stride - 1) / s.stride : 0;
  // Output Y = s·q − p + r for input row q; the first q with Y ≥ 0.
  const std::int64_t q_min = s.padding >= r ? (s.padding - r + s.stride - 1) / s.stride : 0;
  axis.first = s.stride * q_min - s.padding + r;
  axis.count = axis.first < out ? (out - 1 - axis.first) / s.stride + 1 : 0;
  const std::int64_t q_max = q_min + axis.count - 1;
  axis.pad_low = axis.taps - 1 - q_min;
  axis.pad_high = q_max - (in - 1);
  return axis;
}

std::int64_t output_extent(std::int64_t in, std::int64_t k, const ConvTransposeSettings& s) {
  return (in - 1) * s.stride - 2 * s.padding + k + s.output_padding;
}

// The taps ky = r, r + s, … of the kernel [in, out, k, k] in phase (ry, rx),
// flipped, as a convolution kernel [out, in, ty, tx].
at::Tensor phase_kernel(const at::Tensor& weight, std::int64_t ry, std::int64_t rx, std::int64_t stride) {
  return weight.slice(2, ry, weight.size(2), stride)
      .slice(3, rx, weight.size(3), stride)
      .flip({2, 3})
      .transpose(0, 1);
}

// The extra rows e of the stacked phase convolution, when the output
// padding exceeds the padding.
std::int64_t extra_rows(const ConvTransposeSettings& s) {
  return s.output_padding > s.padding ? (s.output_padding - s.padding + s.stride - 1) / s.stride : 0;
}

// The zero padding of the stacked phase convolution: T − 1 + e on every side
// (T = k / s taps).
std::int64_t uniform_padding(const ConvTransposePhases& ph) {
  return ph.kernel_size / ph.settings.stride - 1 + extra_rows(ph.settings);
}

// Kernel size a multiple of the stride: one convolution of the stacked phase
// kernels over the input padded by T − 1 + e on every side (T = k / s taps,
// e extra rows when the output padding exceeds the padding), then each
// phase's window copied into its rows and columns of the output.
at::Tensor forward_uniform(const at::Tensor& x, const ConvTransposePhases& ph, std::int64_t out_h, std::int64_t out_w) {
  const ConvTransposeSettings& s = ph.settings;
  const std::int64_t extra = extra_rows(s);
  // Packed, the convolution applies the activation; every output value is
  // one of its values.
  const bool packed = !ph.packed.empty();
  at::Tensor z = packed ? ph.packed.front().forward(x)
                        : at::conv2d(x, ph.kernel, ph.bias ? *ph.bias : at::Tensor(), 1, uniform_padding(ph));
  const std::int64_t n = x.size(0), o = ph.out_channels;
  // The output keeps the layout of the phase convolution's (channels-last
  // when the input or kernel is), so the copies below never transpose.
  at::Tensor out = at::empty({n, o, out_h, out_w}, z.options().memory_format(z.suggest_memory_format()));
  // Output row Y comes from row t of phase r where s·t + r = Y + p + s·e.
  const std::int64_t shift = s.padding + s.stride * extra;
  for (std::int64_t ry = 0; ry < s.stride; ++ry) {
    const std::int64_t fy = ((ry - shift) % s.stride + s.stride) % s.stride;  // first output row of this phase
    if (fy >= out_h) continue;
    const std::int64_t rows = (out_h - 1 - fy) / s.stride + 1, ty = (fy + shift) / s.stride;
    for (std::int64_t rx = 0; rx < s.stride; ++rx) {
      const std::int64_t fx = ((rx - shift) % s.stride + s.stride) % s.stride;
      if (fx >= out_w) continue;
      const std::int64_t cols = (out_w - 1 - fx) / s.stride + 1, tx = (fx + shift) / s.stride;
      at::Tensor phase = z.narrow(1, (ry * s.stride + rx) * o, o).narrow(2, ty, rows).narrow(3, tx, cols);
      out.slice(2, fy, out_h, s.stride).slice(3, fx, out_w, s.stride).copy_(phase);
    }
  }
  if (!packed) activate_conv_output(out, ph.activation, ph.negative_slope);
  return out;
}

// The zero padding of phase (ry, rx)'s convolution: the larger of its pads
// before and after on either axis (what it cuts is cut from its result).
// The pads do not depend on the input's size.
std::int64_t phase_padding(const PhaseAxis& ay, const PhaseAxis& ax) {
  return std::max({ay.pad_low, ay.pad_high, ax.pad_low, ax.pad_high, std::int64_t{0}});
}

// Any kernel size: one convolution per phase with its own taps, the input
// zero-padded by the convolution itself (the extra rows and columns cut from
// its result); phases without taps hold only the bias.
at::Tensor forward_per_phase(const at::Tensor& x, const ConvTransposePhases& ph, std::int64_t out_h,
                             std::int64_t out_w) {
  const ConvTransposeSettings& s = ph.settings;
  const std::int64_t k = ph.kernel_size;
  // The input's layout (at::zeros would drop the memory format).
  at::Tensor out =
      at::empty({x.size(0), ph.out_channels, out_h, out_w}, x.options().memory_format(x.suggest_memory_format()));
  // Every phase with taps writes all of its output positions: only when a
  // phase has none does the output need its activated bias (or zeros) first.
  bool every_phase_has_taps = true;
  for (std::int64_t r = 0; r < s.stride; ++r)
    every_phase_has_taps = every_phase_has_taps && phase_axis(r, x.size(2), out_h, k, s).taps > 0 &&
                           phase_axis(r, x.size(3), out_w, k, s).taps > 0;
  if (!every_phase_has_taps) {
    out.zero_();
    if (ph.bias) out.add_(ph.bias->view({1, -1, 1, 1}));
    activate_conv_output(out, ph.activation, ph.negative_slope);
  }
  const at::Tensor bias = ph.bias ? *ph.bias : at::Tensor();
  for (std::int64_t ry = 0; ry < s.stride; ++ry) {
    const PhaseAxis ay = phase_axis(ry, x.size(2), out_h, k, s);
    if (ay.taps == 0 || ay.count == 0) continue;
    for (std::int64_t rx = 0; rx < s.stride; ++rx) {
      const PhaseAxis ax = phase_axis(rx, x.size(3), out_w, k, s);
      if (ax.taps == 0 || ax.count == 0) continue;
      const auto index = static_cast<std::size_t>(ry * s.stride + rx);
      at::Tensor phase;
      std::int64_t pad = phase_padding(ay, ax);
      if (!ph.packed.empty()) {
        phase = ph.packed[index].forward(x);
        pad = ph.packed[index].settings.padding;
      } else {
        phase = at::conv2d(x, ph.phase_kernels[index], bias, 1, pad);
        activate_conv_output(phase, ph.activation, ph.negative_slope);
      }
      out.slice(2, ay.first, out_h, s.stride)
          .slice(3, ax.first, out_w, s.stride)
          .copy_(phase.narrow(2, pad - ay.pad_low, ay.count).narrow(3, pad - ax.pad_low, ax.count));
    }
  }
  return out;
}

}  // namespace

Result<ConvTransposePhases> prepare_conv_transpose_phases(const at::Tensor& weight,
                                                          const std::optional<at::Tensor>& bias,
                                                          ConvTransposeSettings settings) {
  if (weight.dim() != 4 || weight.size(2) != weight.size(3))
    return fail("a transposed convolution kernel is [in, out, k, k], got {} dimensions", weight.dim());
  if (settings.stride < 1) return fail("transposed convolution stride must be at least 1, got {}", settings.stride);
  if (settings.padding < 0) return fail("transposed convolution padding cannot be negative, got {}", settings.padding);
  if (settings.output_padding < 0 || settings.output_padding >= settings.stride)
    return fail("transposed convolution output padding must be below the stride {}, got {}", settings.stride,
                settings.output_padding);
  try {
    ConvTransposePhases phases;
    phases.kernel_size = weight.size(2);
    phases.out_channels = weight.size(1);
    phases.settings = settings;
    phases.uniform = phases.kernel_size % settings.stride == 0;
    if (!phases.uniform) {
      phases.bias = bias;
      for (std::int64_t ry = 0; ry < settings.stride; ++ry)
        for (std::int64_t rx = 0; rx < settings.stride; ++rx)
          phases.phase_kernels.push_back(ry < phases.kernel_size && rx < phases.kernel_size
                                             ? phase_kernel(weight, ry, rx, settings.stride).contiguous()
                                             : at::Tensor());
      return phases;
    }
    std::vector<at::Tensor> kernels;
    for (std::int64_t ry = 0; ry < settings.stride; ++ry)
      for (std::int64_t rx = 0; rx < settings.stride; ++rx)
        kernels.push_back(phase_kernel(weight, ry, rx, settings.stride));
    phases.kernel = at::cat(kernels, 0).contiguous();
    if (bias) phases.bias = bias->repeat({settings.stride * settings.stride}).contiguous();
    return phases;
  } catch (const std::exception& e) {
    return fail(Error::from_exception(e));
  }
}

at::Tensor conv_transpose2d_by_phases(const at::Tensor& x, const ConvTransposePhases& phases) {
  TORCH_CHECK(x.dim() == 4, "transposed convolution input must be [n, c, h, w], got ", x.dim(), " dimensions");
  const std::int64_t out_h = output_extent(x.size(2), phases.kernel_size, phases.settings);
  const std::int64_t out_w = output_extent(x.size(3), phases.kernel_size, phases.settings);
  TORCH_CHECK(out_h > 0 && out_w > 0, "transposed convolution output would be empty (", out_h, " x ", out_w, ")");
  return phases.uniform ? forward_uniform(x, phases, out_h, out_w) : forward_per_phase(x, phases, out_h, out_w);
}

at::Tensor ConvTranspose2d::forward(const at::Tensor& x) const {
  if (phases.kernel.defined() || !phases.phase_kernels.empty()) return conv_transpose2d_by_phases(x, phases);
  at::Tensor y = at::conv_transpose2d(x, weight, bias ? *bias : at::Tensor(), settings.stride, settings.padding,
                                      settings.output_padding);
  return activate_conv_output(y, phases.activation, phases.negative_slope);
}

ConvTranspose2d followed_by(ConvTranspose2d conv, ConvActivation activation, float negative_slope) {
  conv.phases.activation = activation;
  conv.phases.negative_slope = negative_slope;
  if (!conv.phases.packed.empty()) conv.phases.packed = pack_phase_convolutions(conv.phases);
  return conv;
}

std::vector<Conv2d> pack_phase_convolutions(const ConvTransposePhases& ph) {
  auto packed_conv = [&](const at::Tensor& kernel, const std::optional<at::Tensor>& bias, std::int64_t padding) {
    Conv2d conv{.weight = kernel, .bias = bias, .settings = {.padding = padding}};
    conv = followed_by(std::move(conv), ph.activation, ph.negative_slope);
    return kernel_channels_last_on_cpu(std::move(conv));
  };
  const ConvTransposeSettings& s = ph.settings;
  std::vector<Conv2d> convs;
  if (ph.uniform) {
    if (!ph.kernel.defined() || !ph.kernel.is_cpu()) return convs;
    convs.push_back(packed_conv(ph.kernel, ph.bias, uniform_padding(ph)));
    return convs;
  }
  // The pads depend on the phase alone: read them off any input size.
  constexpr std::int64_t kAnySize = 16;
  const std::int64_t out = output_extent(kAnySize, ph.kernel_size, s);
  for (std::int64_t ry = 0; ry < s.stride; ++ry)
    for (std::int64_t rx = 0; rx < s.stride; ++rx) {
      const at::Tensor& kernel = ph.phase_kernels[static_cast<std::size_t>(ry * s.stride + rx)];
      if (!kernel.defined()) {
        convs.emplace_back();
        continue;
      }
      if (!kernel.is_cpu()) return {};
      const PhaseAxis ay = phase_axis(ry, kAnySize, out, ph.kernel_size, s);
      const PhaseAxis ax = phase_axis(rx, kAnySize, out, ph.kernel_size, s);
      convs.push_back(packed_conv(kernel, ph.bias, phase_padding(ay, ax)));
    }
  return convs;
}

Result<ConvTranspose2d> load_conv_transpose2d(WeightStore weights, std::int64_t in, std::int64_t out,
                                              std::int64_t k, ConvTransposeSettings settings, bool with_bias) {
  ConvTranspose2d layer;
  layer.weight = VELUMI_TRY_VALUE(weights.get("weight", {in, out, k, k}));
  if (with_bias) layer.bias = VELUMI_TRY_VALUE(weights.get("bias", {out}));
  layer.settings = settings;
  layer.phases = VELUMI_TRY_VALUE(prepare_conv_transpose_phases(layer.weight, layer.bias, settings));
  return layer;
}

}  // namespace velumi::ml
