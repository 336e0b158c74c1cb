/*
 * Loads and runs a gated convolutional network that shrinks the input, refines it in dilated
 * residual-style blocks and enlarges it again. Loading does the costly preparation once: kernels
 * are standardised, feature and gate kernels are joined, and transposed convolutions are split
 * into phases. The forward pass then runs head, blocks and tail in a fixed order, with mirrored
 * padding applied by the layers themselves. Errors from a layer, such as a map too small to pad,
 * end the pass and are returned.
 */
#include "ml/aot_inpainting/aot_model.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/device/torch_device.h"
#include "ml/common/layers/channels_last.h"
#include "ml/common/layers/reflect_pad.h"
#include "ml/model_files/hf_model_package.h"
#include "ml/support/cancel_check.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::aot_inpainting {
namespace {

constexpr HfModelPackage kAotPackages[] = {
    {.id = "model:aot-inpainting:config", .order = 131, .repository = kRepository, .file_name = kConfigFile},
    {.id = "model:aot-inpainting:weights", .order = 132, .repository = kRepository, .file_name = kWeightsFile},
};
VELUMI_REGISTER_MODEL_PACKAGES(kAotPackages);

constexpr double kGateScale = 1.8;
constexpr double kActivationScale = 1.7139588594436646;

// "weight" of `shape`, "gain" [shape[0], 1, 1, 1], standardised; "bias" [out].
Result<std::pair<at::Tensor, at::Tensor>> load_ws_kernel(WeightStore weights, const Shape& shape, std::int64_t out) {
  at::Tensor weight = VELUMI_TRY_VALUE(weights.get("weight", shape));
  at::Tensor gain = VELUMI_TRY_VALUE(weights.get("gain", Shape{shape[0], 1, 1, 1}));
  at::Tensor standardised = VELUMI_TRY_VALUE(tensor_try([&] { return standardize_kernel(weight, gain); }));
  at::Tensor bias = VELUMI_TRY_VALUE(weights.get("bias", Shape{out}));
  return std::pair{std::move(standardised), std::move(bias)};
}

// Features and gates share input and settings, so their kernels are stacked along the output
// dimension and run as one convolution: out = 64 gives 128 output channels, features first.
// gated() relies on that order when it splits them.
Result<GatedWsConv> load_gated(WeightStore weights, std::int64_t in, std::int64_t out, std::int64_t k,
                               std::int64_t stride) {
  auto features = VELUMI_TRY_VALUE(load_ws_kernel(weights.at("conv"), Shape{out, in, k, k}, out));
  auto gates = VELUMI_TRY_VALUE(load_ws_kernel(weights.at("conv_gate"), Shape{out, in, k, k}, out));
  Conv2d conv{.weight = at::cat({features.first, gates.first}, 0).contiguous(),
              .bias = at::cat({features.second, gates.second}, 0),
              .settings = {.padding = 0, .stride = stride, .dilation = 1, .groups = 1}};
  // The convolution itself pads nothing; the final 1 is the mirrored border added in forward. With
  // it a side of 64 stays 64 for kernel 3 and stride 1, and becomes 32 for kernel 4 and stride 2.
  return GatedWsConv{kernel_channels_last_on_cpu(VELUMI_TRY_VALUE(fix_conv2d_weight_for_zluda(std::move(conv)))), out,
                     1};
}

// Transposed kernels are laid out [in, out, h, w], so the two halves are joined along dimension 1
// here, and standardisation runs per input channel.
Result<GatedWsConvTranspose> load_gated_transpose(WeightStore weights, std::int64_t in, std::int64_t out) {
  auto features = VELUMI_TRY_VALUE(load_ws_kernel(weights.at("conv"), Shape{in, out, 4, 4}, out));
  auto gates = VELUMI_TRY_VALUE(load_ws_kernel(weights.at("conv_gate"), Shape{in, out, 4, 4}, out));
  GatedWsConvTranspose layer{at::cat({features.first, gates.first}, 1).contiguous(),
                             at::cat({features.second, gates.second}, 0), out, {}};
  // With kernel 4 these settings double a side: (32 - 1) * 2 - 2 + 4 = 64. The F32 path in
  // GatedWsConvTranspose::forward repeats stride and padding as literals, so change both together.
  const ConvTransposeSettings settings{.stride = 2, .padding = 1};
  layer.phases = VELUMI_TRY_VALUE(prepare_conv_transpose_phases(layer.weight, layer.bias, settings));
  // Only the converted phases are taken from the temporary; the layer keeps its joined weight and
  // bias for that F32 path.
  layer.phases = kernel_channels_last_on_cpu(ConvTranspose2d{layer.weight, layer.bias, settings, layer.phases}).phases;
  return layer;
}

// A 3x3 kernel at dilation rate spans 2 * rate + 1 pixels, so a mirrored border of the same rate
// keeps the map's size. At rate 8 it spans 17 and needs 8 on each side.
Result<PaddedConv> load_padded(WeightStore weights, std::int64_t in, std::int64_t out, std::int64_t rate,
                               ConvActivation activation = ConvActivation::none) {
  Conv2d conv{.weight = VELUMI_TRY_VALUE(weights.get("weight", Shape{out, in, 3, 3})),
              .bias = VELUMI_TRY_VALUE(weights.get("bias", Shape{out})),
              .settings = {.padding = 0, .stride = 1, .dilation = rate, .groups = 1},
              .activation = activation};
  return PaddedConv{rate, kernel_channels_last_on_cpu(VELUMI_TRY_VALUE(fix_conv2d_weight_for_zluda(std::move(conv))))};
}

// Overwrites its argument's storage, so pass a tensor nobody else still reads, such as a layer's
// fresh output.
at::Tensor activation(at::Tensor x) { return x.relu_().mul_(kActivationScale); }

// Channels 0 to out - 1 are features and the next out are gates. sigmoid allocates the result, so
// the in-place products do not alter y.
at::Tensor gated(const at::Tensor& y, std::int64_t out) {
  return at::sigmoid(y.narrow(1, out, out)).mul_(y.narrow(1, 0, out)).mul_(kGateScale);
}

}  // namespace

AotNetworkConfig AotNetworkConfig::from(const AotInpaintingConfig& config) {
  return {.dilation_rates = config.dilation_rates,
          .input_channels = static_cast<std::int64_t>(config.input_channels),
          .output_channels = static_cast<std::int64_t>(config.output_channels),
          .base_channels = static_cast<std::int64_t>(config.base_channels),
          .num_blocks = static_cast<std::int64_t>(config.num_blocks)};
}

// Gives each row zero mean and scales it by gain / sqrt(variance * row length). For the row 1, -1,
// 1, -1 the unbiased variance is 4/3, times 4 is 16/3, so with gain 1 the values become about
// ±0.433. The arithmetic runs in F32 whatever type the kernel is stored in, and the result returns
// to that type.
at::Tensor standardize_kernel(const at::Tensor& kernel, const at::Tensor& gain) {
  const std::int64_t rows = kernel.size(0);
  const at::Tensor k = kernel.to(at::kFloat).reshape({rows, -1});
  const double f = static_cast<double>(k.size(1));
  auto [var, mean] = at::var_mean(k, {1}, /*unbiased=*/true, /*keepdim=*/true);
  // A constant row has variance 0; the floor makes the divisor 0.01 instead of 0, and the row
  // comes out as zeros.
  const at::Tensor floor = at::full_like(var, 1e-4f);
  const at::Tensor s = gain.to(at::kFloat).reshape({rows, 1}) / at::sqrt(at::maximum(var * f, floor));
  return (k * s - mean * s).reshape(kernel.sizes()).to(kernel.scalar_type()).contiguous();
}

Result<at::Tensor> aot_reflect_pad(const at::Tensor& x, std::int64_t a) {
  if (a == 0) return x;
  const std::int64_t h = x.size(-2), w = x.size(-1);
  // Mirroring leaves out the edge pixel itself, so a border of 16 needs at least 17 pixels on a
  // side. The check turns this into an ordinary error with the size in it.
  if (h <= a || w <= a) return fail("input too small for reflection padding of {}: got {}x{}", a, w, h);
  return tensor_try([&] { return reflect_pad2d(x, a); });
}

Result<at::Tensor> GatedWsConv::forward(const at::Tensor& x) const {
  const at::Tensor padded = VELUMI_TRY_VALUE(aot_reflect_pad(x, reflect_pad));
  return gated(conv.forward(padded), out_channels);
}

at::Tensor GatedWsConvTranspose::forward(const at::Tensor& x) const {
  if (x.scalar_type() == at::kBFloat16 && x.device().is_cpu()) {
    // The engine's CPU transposed convolution mistakes BF16 for a plain
    // convolution: run this layer in F32 there.
    const at::Tensor y = at::conv_transpose2d(x.to(at::kFloat), weight.to(at::kFloat), bias.to(at::kFloat), 2, 1, 0);
    // Returned in the type the map came in, so the layers after this one do not notice the detour.
    return gated(y, out_channels).to(at::kBFloat16);
  }
  return gated(conv_transpose2d_by_phases(x, phases), out_channels);
}

Result<at::Tensor> PaddedConv::forward(const at::Tensor& x) const {
  return conv.forward(VELUMI_TRY_VALUE(aot_reflect_pad(x, reflect_pad)));
}

// Runs the dilated branches on the same input, fuses them into f and blends f with x by a mask m
// computed from x. The branches yield a quarter of the block's channels each, so the configuration
// has to list four dilation rates for their concatenation to fit fuse.
Result<at::Tensor> AotBlock::forward(const at::Tensor& x) const {
  std::vector<at::Tensor> outs;
  outs.reserve(branches.size());
  for (const PaddedConv& branch : branches) outs.push_back(VELUMI_TRY_VALUE(branch.forward(x)));
  const at::Tensor f = VELUMI_TRY_VALUE(fuse.forward(at::cat(outs, 1)));
  const at::Tensor g = VELUMI_TRY_VALUE(gate.forward(x));
  // Normalised over each channel's whole plane, in the map's own layout.
  const at::Tensor g32 = g.to(at::kFloat);
  auto [var, mean] = at::var_mean(g32, {2, 3}, /*unbiased=*/true, /*keepdim=*/true);
  // A value at its plane's mean gives (0 - 1) * 5 = -5 and a mask near 0.007, so x is kept; half a
  // deviation above gives 0.5, and one deviation gives about 0.993, so f takes over. The 1e-9
  // avoids dividing by zero on a flat plane, which then ends up at -5 everywhere.
  const at::Tensor z = (g32 - mean).mul_(2.0).div_(at::sqrt(var + 1e-9)).sub_(1.0).mul_(5.0);
  const at::Tensor m = at::sigmoid(z.to(g.scalar_type()));
  return x * (1 - m) + f * m;
}

Result<AotInpaintingModel> AotInpaintingModel::load(WeightStore weights, const AotInpaintingConfig& config) {
  const AotNetworkConfig net = AotNetworkConfig::from(config);
  const std::int64_t b = net.base_channels;
  AotInpaintingModel model;
  model.device_ = weights.device();
  model.dtype_ = weights.dtype();
  model.config_ = config;
  // Branch weights are found by position, so the order of the dilation rates decides which rate
  // runs with which kernel.
  for (std::int64_t i = 0; i < net.num_blocks; ++i) {
    WeightStore block = weights.at(fmt::format("body_conv.{}", i));
    AotBlock loaded;
    for (std::size_t j = 0; j < net.dilation_rates.size(); ++j)
      loaded.branches.push_back(VELUMI_TRY_VALUE(load_padded(block.at(fmt::format("block{:02}", j)).at("1"), 4 * b, b,
                                                             static_cast<std::int64_t>(net.dilation_rates[j]),
                                                             ConvActivation::relu)));
    loaded.fuse = VELUMI_TRY_VALUE(load_padded(block.at("fuse").at("1"), 4 * b, 4 * b, 1));
    loaded.gate = VELUMI_TRY_VALUE(load_padded(block.at("gate").at("1"), 4 * b, 4 * b, 1));
    model.blocks_.push_back(std::move(loaded));
  }
  // The first layer sees mask and image joined, so a one-channel mask and an RGB image call for
  // input_channels = 4. Widths go from b to 4b while the side is halved twice, and the tail
  // mirrors that.
  model.head0_ = VELUMI_TRY_VALUE(load_gated(weights.at("head").at("0"), net.input_channels, b, 3, 1));
  model.head1_ = VELUMI_TRY_VALUE(load_gated(weights.at("head").at("2"), b, 2 * b, 4, 2));
  model.head2_ = VELUMI_TRY_VALUE(load_gated(weights.at("head").at("4"), 2 * b, 4 * b, 4, 2));
  model.tail0_ = VELUMI_TRY_VALUE(load_gated(weights.at("tail").at("0"), 4 * b, 4 * b, 3, 1));
  model.tail1_ = VELUMI_TRY_VALUE(load_gated(weights.at("tail").at("2"), 4 * b, 4 * b, 3, 1));
  model.tail2_ = VELUMI_TRY_VALUE(load_gated_transpose(weights.at("tail").at("4"), 4 * b, 2 * b));
  model.tail3_ = VELUMI_TRY_VALUE(load_gated_transpose(weights.at("tail").at("6"), 2 * b, b));
  model.tail4_ = VELUMI_TRY_VALUE(load_gated(weights.at("tail").at("8"), b, net.output_channels, 3, 1));
  return model;
}

// A side of 64 goes 64, 32, 16 through the head and back to 64 in the tail. A side of 6 goes 6, 3,
// 1 and returns as 4, which is why callers pad to multiples of 4 first.
Result<at::Tensor> AotInpaintingModel::forward(const at::Tensor& image, const at::Tensor& mask) const {
  return engine_result([&]() -> Result<at::Tensor> {
    at::NoGradGuard no_grad;
    // The mask comes before the image; the first kernel's input channels are in this order.
    at::Tensor x = map_channels_last_on_cpu(at::cat({mask, image}, 1));
    x = activation(VELUMI_TRY_VALUE(head0_.forward(x)));
    x = activation(VELUMI_TRY_VALUE(head1_.forward(x)));
    // No activation here: the blocks receive negative values too.
    x = VELUMI_TRY_VALUE(head2_.forward(x));
    for (const AotBlock& block : blocks_) {
      // Polled between blocks, so a cancelled run stops after the block in progress at the latest.
      VELUMI_TRY(check_cancelled());
      x = VELUMI_TRY_VALUE(block.forward(x));
    }
    x = activation(VELUMI_TRY_VALUE(tail0_.forward(x)));
    x = activation(VELUMI_TRY_VALUE(tail1_.forward(x)));
    // The transposed layers return a plain tensor, as they do no mirrored padding that could be
    // refused.
    x = activation(tail2_.forward(x));
    x = activation(tail3_.forward(x));
    x = VELUMI_TRY_VALUE(tail4_.forward(x));
    // contiguous brings the map back from the channels-last layout chosen at the start to plain
    // plane order.
    return at::clamp_(x, -1.0, 1.0).contiguous();
  });
}

}  // namespace velumi::ml::aot_inpainting
