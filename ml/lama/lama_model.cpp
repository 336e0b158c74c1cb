/*
 * Builds the generator from named weights and runs it on an image and mask. Loading folds the
 * batch norms into the neighbouring convolutions and attaches the activations to them, so the
 * forward pass consists of convolutions, Fourier transforms and sums. Features travel as a local
 * map and an optional global one: the fourth stage opens the global branch, the residual blocks
 * mix both, and the decoder joins them and scales back up. The folding must be complete before
 * kernels are re-laid out or split into phases, since those steps use the final values.
 */
#include "ml/lama/lama_model.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ml/common/device/torch_device.h"
#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/channels_last.h"
#include "ml/lama/fft.h"
#include "ml/support/cancel_check.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::lama {
namespace {

// "weight" [out, in, k, k] and, when the file holds one, "bias" [out].
Result<Conv2d> load_lama_conv(WeightStore weights, std::int64_t in, std::int64_t out, std::int64_t k,
                              ConvSettings settings) {
  Conv2d conv{.weight = VELUMI_TRY_VALUE(weights.get("weight", Shape{out, in, k, k})), .bias = {}, .settings = settings};
  if (weights.contains("bias")) conv.bias = VELUMI_TRY_VALUE(weights.get("bias", Shape{out}));
  return conv;
}

// A batch norm's evaluation form as y = x · scale + shift.
struct Affine {
  at::Tensor scale, shift;
};

Result<Affine> load_affine(WeightStore weights, std::int64_t features) {
  const BatchNorm bn = VELUMI_TRY_VALUE(load_batch_norm(features, 1e-5, std::move(weights)));
  return tensor_call("failed to fold a batch norm", [&] {
    // Rewrites (x − mean) / √(var + eps) · weight + bias. With weight 2, variance 4, mean 3, bias
    // 1 and eps neglected, scale is 1 and shift is 1 − 3 = −2, so x = 5 gives 3 either way. The
    // arithmetic runs in 32-bit floats even if the weights are stored in another type.
    at::Tensor scale = bn.weight.to(at::kFloat) / at::sqrt(bn.running_var.to(at::kFloat) + bn.eps);
    return Affine{scale, bn.bias.to(at::kFloat) - bn.running_mean.to(at::kFloat) * scale};
  });
}

// conv′ = affine ∘ conv along the output channels (`out_axis` of the
// kernel); with `shift` false only the scale applies (a second addend of a
// sum whose shift another convolution carries).
void fold_affine(at::Tensor& weight, std::optional<at::Tensor>& bias, const Affine& affine, std::int64_t out_axis,
                 bool shift) {
  // The scale must line up with the output channels: its view is [-1, 1, 1, 1] for axis 0 and [1,
  // -1, 1, 1] for axis 1.
  std::vector<std::int64_t> view(static_cast<std::size_t>(weight.dim()), 1);
  view[static_cast<std::size_t>(out_axis)] = -1;
  const at::ScalarType type = weight.scalar_type();
  weight = (weight.to(at::kFloat) * affine.scale.view(view)).to(type).contiguous();
  // The old bias passes through the norm as well: (w · x + b) · scale + shift has the bias b ·
  // scale + shift.
  at::Tensor b = bias ? bias->to(at::kFloat) * affine.scale : at::zeros_like(affine.scale);
  if (shift) b = b + affine.shift;
  // A convolution without a bias stays without one when only the scale applies, which avoids
  // adding zeros in each run.
  if (bias || shift) bias = b.to(type);
}

// The kernel as the device's convolutions take it: re-laid out for ZLUDA,
// channels-last on the CPU.
Result<Conv2d> device_ready(Conv2d conv) {
  return kernel_channels_last_on_cpu(VELUMI_TRY_VALUE(fix_conv2d_weight_for_zluda(std::move(conv))));
}

at::Tensor run_conv(const Conv2d& conv, const at::Tensor& x) { return conv.forward(x); }

}  // namespace

Result<at::Tensor> SpectralTransform::fourier_unit(const at::Tensor& a) const {
  const std::int64_t b = a.size(0), h = a.size(2), w = a.size(3);
  // `rfft2` rejects types other than 32-bit floats, so `conv1` has to deliver its output in that
  // type.
  const at::Tensor spectrum = VELUMI_TRY_VALUE(rfft2(a));
  const std::int64_t wh = spectrum.size(3);
  // [b, c, h, wh, 2] → [b, h, wh, c, 2] is the channels-last order of the
  // stacked [b, 2c, h, wh] map (real and imaginary parts side by side), and
  // back: one copy each way.
  const at::Tensor stacked = spectrum.permute({0, 2, 3, 1, 4})
                                 .contiguous()
                                 .view({b, h, wh, 2 * channels})
                                 .permute({0, 3, 1, 2});
  const at::Tensor t = conv_layer.forward(map_channels_last_on_cpu(stacked));
  // The layout steps are undone in reverse order. The width must be passed along because the half
  // spectrum fits two: 5 columns come from a width of 8 or of 9.
  return irfft2(t.permute({0, 2, 3, 1}).contiguous().view({b, h, wh, channels, 2}).permute({0, 3, 1, 2, 4}), w);
}

Result<at::Tensor> SpectralTransform::forward(const at::Tensor& x_g) const {
  at::Tensor a = conv1.forward(x_g);
  at::Tensor f = VELUMI_TRY_VALUE(fourier_unit(a));
  // The sum reuses the buffer of `a`, which is possible because the Fourier unit has finished
  // reading it.
  return conv2.forward(a.add_(f));
}

Result<void> SpectralTransform::forward_adding_into(const at::Tensor& x_g, at::Tensor& into) const {
  at::Tensor a = conv1.forward(x_g);
  // A failure here returns before `into` has been changed.
  at::Tensor f = VELUMI_TRY_VALUE(fourier_unit(a));
  return tensor_call("failed to run a spectral transform", [&] { conv2.forward_adding_into(a.add_(f), into); });
}

Result<FfcBnAct> FfcBnAct::load(WeightStore weights, FfcChannels ch, std::int64_t kernel, std::int64_t stride,
                                std::int64_t padding) {
  FfcBnAct stage;
  stage.padding = padding;
  // The convolutions themselves do not pad; `forward` mirrors the borders by `stage.padding`
  // beforehand.
  const ConvSettings settings{.padding = 0, .stride = stride, .dilation = 1, .groups = 1};
  WeightStore ffc = weights.at("ffc");
  if (ch.local_out > 0)
    stage.convl2l = VELUMI_TRY_VALUE(load_lama_conv(ffc.at("convl2l"), ch.local_in, ch.local_out, kernel, settings));
  if (ch.global_out > 0)
    stage.convl2g = VELUMI_TRY_VALUE(load_lama_conv(ffc.at("convl2g"), ch.local_in, ch.global_out, kernel, settings));
  if (ch.global_in > 0 && ch.local_out > 0 && ffc.contains("convg2l.weight"))
    stage.convg2l = VELUMI_TRY_VALUE(load_lama_conv(ffc.at("convg2l"), ch.global_in, ch.local_out, kernel, settings));
  if (ch.global_in > 0 && ch.global_out > 0) {
    WeightStore g2g = ffc.at("convg2g");
    // Half the global width, because the Fourier unit doubles its channels into real and imaginary
    // parts: a global width of 384 gives c = 192 and a 384-channel `conv_layer`.
    const std::int64_t c = ch.global_out / 2;
    SpectralTransform spectral;
    spectral.channels = c;
    spectral.conv1.weight = VELUMI_TRY_VALUE(g2g.get("conv1.0.weight", Shape{c, ch.global_in, 1, 1}));
    const Affine bn1 = VELUMI_TRY_VALUE(load_affine(g2g.at("conv1").at("1"), c));
    WeightStore fu = g2g.at("fu");
    spectral.conv_layer.weight = VELUMI_TRY_VALUE(fu.get("conv_layer.weight", Shape{2 * c, 2 * c, 1, 1}));
    const Affine bn = VELUMI_TRY_VALUE(load_affine(fu.at("bn"), 2 * c));
    spectral.conv2.weight = VELUMI_TRY_VALUE(g2g.get("conv2.weight", Shape{2 * c, c, 1, 1}));
    // Each norm here directly follows one convolution, so scale and shift both go into it. `conv2`
    // has no norm of its own; it gets the scale of `bn_g` further down.
    VELUMI_TRY(tensor_call("failed to fold the spectral branch's batch norms", [&] {
      fold_affine(spectral.conv1.weight, spectral.conv1.bias, bn1, 0, true);
      fold_affine(spectral.conv_layer.weight, spectral.conv_layer.bias, bn, 0, true);
    }));
    spectral.conv1.activation = ConvActivation::relu;
    spectral.conv_layer.activation = ConvActivation::relu;
    stage.convg2g = std::move(spectral);
  }
  if (ch.local_out > 0 && weights.contains("bn_l.weight")) {
    const Affine bn_l = VELUMI_TRY_VALUE(load_affine(weights.at("bn_l"), ch.local_out));
    VELUMI_TRY(tensor_call("failed to fold a local batch norm", [&] {
      fold_affine(stage.convl2l->weight, stage.convl2l->bias, bn_l, 0, true);
      // The norm acts on the sum of two convolutions, so both take the scale but one alone takes
      // the shift. With scale 2, shift 3 and addends 1 and 4, (2 · 1 + 3) + 2 · 4 = 13 = 2 · 5 +
      // 3; a second shift would give 16.
      if (stage.convg2l) fold_affine(stage.convg2l->weight, stage.convg2l->bias, bn_l, 0, false);
    }));
    stage.act_l = true;
  }
  if (ch.global_out > 0 && weights.contains("bn_g.weight")) {
    const Affine bn_g = VELUMI_TRY_VALUE(load_affine(weights.at("bn_g"), ch.global_out));
    VELUMI_TRY(tensor_call("failed to fold a global batch norm", [&] {
      // `convl2g` is present here because it is loaded under the same condition on `global_out`.
      fold_affine(stage.convl2g->weight, stage.convl2g->bias, bn_g, 0, true);
      if (stage.convg2g) fold_affine(stage.convg2g->conv2.weight, stage.convg2g->conv2.bias, bn_g, 0, false);
    }));
    stage.act_g = true;
  }
  // Each output's ReLU goes with the convolution that writes it last.
  if (stage.act_l) (stage.convg2l ? stage.convg2l : stage.convl2l)->activation = ConvActivation::relu;
  if (stage.act_g) {
    if (stage.convg2g)
      stage.convg2g->conv2.activation = ConvActivation::relu;
    else if (stage.convl2g)
      stage.convl2g->activation = ConvActivation::relu;
  }
  // The layout change waits until the folding is done, because `fold_affine` ends with
  // `contiguous`, which would return a channels-last kernel to the default order.
  for (std::optional<Conv2d>* conv : {&stage.convl2l, &stage.convl2g, &stage.convg2l})
    if (*conv) *conv = VELUMI_TRY_VALUE(device_ready(std::move(**conv)));
  if (stage.convg2g)
    for (Conv2d* conv : {&stage.convg2g->conv1, &stage.convg2g->conv_layer, &stage.convg2g->conv2})
      *conv = VELUMI_TRY_VALUE(device_ready(std::move(*conv)));
  return stage;
}

Result<FfcPair> FfcBnAct::forward(const at::Tensor& x_l, const std::optional<at::Tensor>& x_g) const {
  if (!convl2l) return fail("fast Fourier convolution without a local convolution");
  // The convolution that writes an output last applies its activation (the
  // stage's ReLU): the global convolutions add into the local ones' outputs.
  // Without a global input, the activation they would have applied is
  // applied on its own.
  const at::Tensor padded_l = reflect_pad2d(x_l, padding);
  // The padded local map is made once and feeds both `convl2l` and `convl2g`.
  at::Tensor y_l = run_conv(*convl2l, padded_l);
  if (convg2l) {
    if (x_g)
      convg2l->forward_adding_into(reflect_pad2d(*x_g, padding), y_l);
    else
      activate_conv_output(y_l, convg2l->activation, 0);
  }
  std::optional<at::Tensor> y_g;
  if (convl2g) y_g = run_conv(*convl2g, padded_l);
  // The global map goes in without padding, as the spectral branch has 1 × 1 kernels and keeps the
  // size. The sum with `y_g` therefore needs a stage that keeps it too: kernel 3, stride 1 and
  // padding 1 give H + 2 − 2 = H.
  if (convg2g) {
    if (x_g && y_g)
      VELUMI_TRY(convg2g->forward_adding_into(*x_g, *y_g));
    else if (x_g)
      y_g = VELUMI_TRY_VALUE(convg2g->forward(*x_g));
    else if (y_g)
      activate_conv_output(*y_g, convg2g->conv2.activation, 0);
  }
  return FfcPair{std::move(y_l), std::move(y_g)};
}

Result<FfcPair> FfcResnetBlock::forward(const at::Tensor& x_l, const std::optional<at::Tensor>& x_g) const {
  FfcPair first = VELUMI_TRY_VALUE(conv1.forward(x_l, x_g));
  FfcPair out = VELUMI_TRY_VALUE(conv2.forward(first.first, first.second));
  // The skip connection adds into the block's fresh output and leaves the caller's input as it
  // was.
  out.first.add_(x_l);
  // The sum needs both global maps. If the convolutions gave none, the input's map passes through
  // unchanged, and may itself be empty; if only the input lacks one, the new map stays as it is.
  if (out.second && x_g)
    out.second->add_(*x_g);
  else if (!out.second)
    out.second = x_g;
  return out;
}

at::Tensor UpStage::forward(const at::Tensor& x) const { return conv.forward(x); }

Result<LamaModel> LamaModel::load(WeightStore weights, LamaDims dims) {
  if (dims.base_channels <= 0 || dims.block_count < 0)
    return fail("invalid LaMa widths: base {} channels, {} blocks", dims.base_channels, dims.block_count);
  const std::int64_t b = dims.base_channels, n = dims.block_count;
  LamaModel model;
  model.device_ = weights.device();
  model.dims_ = dims;
  auto stage = [&](int index) { return weights.at(fmt::format("model.{}", index)); };
  // Four input channels are the three colours and the mask. Padding is 0 because
  // `LamaModel::forward` mirrors the image by `border_` before this stage.
  model.stage1_ = VELUMI_TRY_VALUE(FfcBnAct::load(stage(1), {4, 0, b, 0}, 7, 1, 0));
  model.stage2_ = VELUMI_TRY_VALUE(FfcBnAct::load(stage(2), {b, 0, 2 * b, 0}, 3, 2, 1));
  model.stage3_ = VELUMI_TRY_VALUE(FfcBnAct::load(stage(3), {2 * b, 0, 4 * b, 0}, 3, 2, 1));
  model.stage4_ = VELUMI_TRY_VALUE(FfcBnAct::load(stage(4), {4 * b, 0, 2 * b, 6 * b}, 3, 2, 1));
  // Two local and six global parts add up to the 8 · b channels that the first decoder stage
  // takes; for b = 64 that is 128 + 384 = 512.
  const FfcChannels bottleneck{2 * b, 6 * b, 2 * b, 6 * b};
  for (std::int64_t i = 0; i < n; ++i) {
    WeightStore block = stage(static_cast<int>(5 + i));
    FfcResnetBlock loaded;
    loaded.conv1 = VELUMI_TRY_VALUE(FfcBnAct::load(block.at("conv1"), bottleneck, 3, 1, 1));
    loaded.conv2 = VELUMI_TRY_VALUE(FfcBnAct::load(block.at("conv2"), bottleneck, 3, 1, 1));
    model.blocks_.push_back(std::move(loaded));
  }
  auto load_up = [&](int conv_index, std::int64_t in, std::int64_t out) -> Result<UpStage> {
    WeightStore conv = stage(conv_index);
    // A transposed convolution stores its kernel as [in, out, k, k], which is why the norm is
    // folded along axis 1 below.
    at::Tensor weight = VELUMI_TRY_VALUE(conv.get("weight", Shape{in, out, 3, 3}));
    std::optional<at::Tensor> bias = VELUMI_TRY_VALUE(conv.get("bias", Shape{out}));
    const Affine bn = VELUMI_TRY_VALUE(load_affine(stage(conv_index + 1), out));
    VELUMI_TRY(tensor_call("failed to fold a decoder batch norm", [&] { fold_affine(weight, bias, bn, 1, true); }));
    // With kernel 3 these settings double a side exactly: (n − 1) · 2 − 2 + 3 + 1 = 2n.
    const ConvTransposeSettings settings{.stride = 2, .padding = 1, .output_padding = 1};
    // The phases are derived from the weight and bias, so they have to be prepared after the fold.
    ConvTransposePhases phases = VELUMI_TRY_VALUE(prepare_conv_transpose_phases(weight, bias, settings));
    return UpStage{kernel_channels_last_on_cpu(
        followed_by(ConvTranspose2d{weight, bias, settings, std::move(phases)}, ConvActivation::relu))};
  };
  // Indices follow the names in the weight file. With 18 blocks, the blocks take 5 to 22, the
  // decoder convolutions 24, 27 and 30 with their norms one higher, and the final convolution 34.
  const int up = static_cast<int>(n) + 6;
  model.up1_ = VELUMI_TRY_VALUE(load_up(up, 8 * b, 4 * b));
  model.up2_ = VELUMI_TRY_VALUE(load_up(up + 3, 4 * b, 2 * b));
  model.up3_ = VELUMI_TRY_VALUE(load_up(up + 6, 2 * b, b));
  WeightStore final_conv = stage(up + 10);
  Conv2d conv{.weight = VELUMI_TRY_VALUE(final_conv.get("weight", Shape{3, b, 7, 7})),
              .bias = VELUMI_TRY_VALUE(final_conv.get("bias", Shape{3})),
              .settings = {},
              .activation = ConvActivation::sigmoid};
  model.final_conv_ = VELUMI_TRY_VALUE(device_ready(std::move(conv)));
  // A 7 × 7 kernel loses 3 pixels on each side, which this border makes up for at both the first
  // and the last convolution.
  model.border_ = 3;
  return model;
}

Result<at::Tensor> LamaModel::forward(const at::Tensor& image_in, const at::Tensor& mask_in) const {
  return engine_result([&]() -> Result<at::Tensor> {
    at::NoGradGuard no_grad;
    const c10::Device target = torch_device(device_);
    const at::Tensor image = image_in.to(target, at::kFloat);
    const at::Tensor mask = mask_in.to(target, at::kFloat);
    const std::int64_t height = image.size(2), width = image.size(3);
    const at::Tensor inv = 1.0f - mask;
    // The hole is blanked so its old content cannot influence the result, and the mask as fourth
    // channel tells the network which zeros are a hole. The order of the channels must match the
    // trained weights.
    at::Tensor x = map_channels_last_on_cpu(at::cat({image * inv, mask}, 1));
    FfcPair y = VELUMI_TRY_VALUE(stage1_.forward(reflect_pad2d(x, border_), std::nullopt));
    for (const FfcBnAct* stage : {&stage2_, &stage3_, &stage4_}) {
      VELUMI_TRY(check_cancelled());
      y = VELUMI_TRY_VALUE(stage->forward(y.first, y.second));
    }
    // Mirroring by 1 inside a block needs more than one pixel a side. The three halvings round up,
    // so 9 shrinks to 5, 3, 2 and still works, while 8 ends at 1.
    for (const FfcResnetBlock& block : blocks_) {
      VELUMI_TRY(check_cancelled());
      y = VELUMI_TRY_VALUE(block.forward(y.first, y.second));
    }
    if (!y.second) return fail("global branch missing after bottleneck");
    at::Tensor out = at::cat({y.first, *y.second}, 1);
    // `cat` has copied both maps, so dropping them here releases their memory before the decoder
    // builds its larger ones.
    y.first = at::Tensor();
    y.second.reset();
    for (const UpStage* up : {&up1_, &up2_, &up3_}) {
      VELUMI_TRY(check_cancelled());
      out = up->forward(out);
    }
    out = final_conv_.forward(reflect_pad2d(out, border_));
    // Rounding up on the way down can make the output larger than the input: a width of 100 goes
    // 50, 25, 13 and returns as 104. The surplus lies at the right and bottom and is cut off.
    out = out.narrow(2, 0, height).narrow(3, 0, width).contiguous();
    // Where the mask is 0 the input comes through unchanged, and where it is 1 the network's
    // output is used; a value between them blends the two.
    return out * mask + image * inv;
  });
}

}  // namespace velumi::ml::lama
