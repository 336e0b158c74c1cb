/*
 * Builds the font networks from a weight store and runs them on a batch of crops.
 * FontDetectorModel::load reads either a residual network, assembled stage by stage from blocks,
 * or the sequential one, and keeps it in a variant that forward visits before pad_font_outputs
 * brings the result to the common width. Batch-normalised convolutions are held twice, as separate
 * parts and as one folded convolution, and the train flag passed down through the forward calls
 * picks which is used. The loaders fix the channel counts and strides that the forward passes rely
 * on, so the two sides must change together.
 */
#include "ml/font_detector/font_detector_model.h"

#include <string>

#include <ATen/ATen.h>

#include "ml/common/layers/batch_norm_folding.h"
#include "ml/common/trace.h"
#include "ml/font_detector/font_outputs.h"
#include "ml/support/tensor_call.h"

namespace velumi::ml::font_detector {
namespace {

constexpr double kBatchNormEps = 1e-5;

// The block counts are per stage. `expansion` only sizes the input of the next stage and of fc,
// while make_resnet_layer and Bottleneck::load multiply by their own literal 4, so it has to stay
// 4 with `bottleneck` and 1 without.
struct ResNetLayout {
  std::array<std::int64_t, 4> blocks;
  bool bottleneck;
  std::int64_t expansion;
};

ResNetLayout resnet_layout(FontBackboneKind kind) {
  switch (kind) {
    case FontBackboneKind::ResNet18: return {{2, 2, 2, 2}, false, 1};
    case FontBackboneKind::ResNet34: return {{3, 4, 6, 3}, false, 1};
    case FontBackboneKind::ResNet50: return {{3, 4, 6, 3}, true, 4};
    case FontBackboneKind::ResNet101:
    case FontBackboneKind::Sequential105: break;
  }
  // ResNet101 leaves the switch and lands here: 3 + 4 + 23 + 3 = 33 blocks of three convolutions,
  // plus the stem and fc, make 101 layers.
  return {{3, 4, 23, 3}, true, 4};
}

// The shortcut pair of a block whose stride or width changes.
Result<std::optional<ConvNorm>> load_downsample(const WeightStore& weights, std::int64_t in, std::int64_t out,
                                                std::int64_t stride) {
  // With the shape unchanged the input can be added as it is, so no tensors are read. In the first
  // stage a basic block goes 64 → 64 and needs none, while a bottleneck goes 64 → 256 and needs
  // the pair even at stride 1.
  if (stride == 1 && in == out) return std::optional<ConvNorm>();
  return std::optional<ConvNorm>(
      VELUMI_TRY_VALUE(load_conv_norm(weights.at("downsample"), "0", "1", in, out, 1, {.stride = stride})));
}

// Without a downsample this hands back x itself, sharing its storage, so callers may read the
// result but must not write into it.
at::Tensor shortcut(const std::optional<ConvNorm>& downsample, const at::Tensor& x, bool train) {
  return downsample ? downsample->forward(x, train) : x;
}

// ReLU(y + shortcut), in y's own buffer.
at::Tensor add_relu(at::Tensor y, const at::Tensor& shortcut) { return y.add_(shortcut).relu_(); }

// The in-place ReLU works on the convolution's result, not on x, which must stay intact because
// the shortcut still needs it.
at::Tensor block_forward(const BasicBlock& b, const at::Tensor& x, bool train) {
  at::Tensor y = b.conv1.forward(x, train).relu_();
  return add_relu(b.conv2.forward(y, train), shortcut(b.downsample, x, train));
}

at::Tensor block_forward(const Bottleneck& b, const at::Tensor& x, bool train) {
  at::Tensor y = b.conv1.forward(x, train).relu_();
  y = b.conv2.forward(y, train).relu_();
  return add_relu(b.conv3.forward(y, train), shortcut(b.downsample, x, train));
}

}  // namespace

at::Tensor batch_norm(const BatchNorm& bn, const at::Tensor& x, bool train) {
  if (!train) return bn.forward(x);
  // The undefined tensors stand where the running mean and variance would go, so there is nothing
  // to update and the momentum has no effect.
  return at::batch_norm(x, bn.weight, bn.bias, at::Tensor(), at::Tensor(), /*training=*/true, bn.momentum, bn.eps,
                        /*cudnn_enabled=*/false);
}

Result<BatchNorm> load_font_batch_norm(std::int64_t channels, WeightStore weights) {
  return load_batch_norm(channels, kBatchNormEps, std::move(weights));
}

at::Tensor ConvNorm::forward(const at::Tensor& x, bool train) const {
  return train ? batch_norm(bn, conv.forward(x), true) : folded.forward(x);
}

Result<ConvNorm> load_conv_norm(const WeightStore& weights, std::string_view conv, std::string_view bn,
                                std::int64_t in, std::int64_t out, std::int64_t k, ConvSettings settings,
                                bool with_bias) {
  ConvNorm unit;
  unit.conv = VELUMI_TRY_VALUE(with_bias ? load_conv2d(in, out, k, settings, weights.at(conv))
                                         : load_conv2d_no_bias(in, out, k, settings, weights.at(conv)));
  unit.bn = VELUMI_TRY_VALUE(load_font_batch_norm(out, weights.at(bn)));
  // Folding comes last because it is computed from the other two members. Changing conv or bn
  // afterwards leaves `folded` stale, and forward with train false would go on using the old
  // values.
  unit.folded = VELUMI_TRY_VALUE(fold_batch_norm(unit.conv, unit.bn));
  return unit;
}

Result<BasicBlock> BasicBlock::load(WeightStore weights, std::int64_t in, std::int64_t planes, std::int64_t stride) {
  BasicBlock block;
  block.conv1 = VELUMI_TRY_VALUE(load_conv_norm(weights, "conv1", "bn1", in, planes, 3, {.padding = 1, .stride = stride}));
  block.conv2 = VELUMI_TRY_VALUE(load_conv_norm(weights, "conv2", "bn2", planes, planes, 3, {.padding = 1}));
  block.downsample = VELUMI_TRY_VALUE(load_downsample(weights, in, planes, stride));
  return block;
}

Result<Bottleneck> Bottleneck::load(WeightStore weights, std::int64_t in, std::int64_t planes, std::int64_t stride) {
  const std::int64_t out = planes * 4;
  Bottleneck block;
  block.conv1 = VELUMI_TRY_VALUE(load_conv_norm(weights, "conv1", "bn1", in, planes, 1, {}));
  block.conv2 = VELUMI_TRY_VALUE(load_conv_norm(weights, "conv2", "bn2", planes, planes, 3, {.padding = 1, .stride = stride}));
  block.conv3 = VELUMI_TRY_VALUE(load_conv_norm(weights, "conv3", "bn3", planes, out, 1, {}));
  block.downsample = VELUMI_TRY_VALUE(load_downsample(weights, in, out, stride));
  return block;
}

at::Tensor residual_block_forward(const ResidualBlock& block, const at::Tensor& x, bool train) {
  return std::visit([&](const auto& b) { return block_forward(b, x, train); }, block);
}

Result<std::vector<ResidualBlock>> make_resnet_layer(const WeightStore& weights, bool bottleneck, std::int64_t in,
                                                     std::int64_t planes, std::int64_t blocks, std::int64_t stride) {
  const std::int64_t out = bottleneck ? planes * 4 : planes;
  std::vector<ResidualBlock> layer;
  for (std::int64_t i = 0; i < blocks; ++i) {
    const WeightStore w = weights.at(std::to_string(i));
    // Only block 0 changes the shape. For the second stage of ResNet50 it goes from 256 to 512
    // channels with stride 2, and the other three keep 512 at stride 1 and so have no downsample.
    const std::int64_t block_in = i == 0 ? in : out, block_stride = i == 0 ? stride : 1;
    if (bottleneck)
      layer.emplace_back(VELUMI_TRY_VALUE(Bottleneck::load(w, block_in, planes, block_stride)));
    else
      layer.emplace_back(VELUMI_TRY_VALUE(BasicBlock::load(w, block_in, planes, block_stride)));
  }
  return layer;
}

Result<ResNetBackbone> ResNetBackbone::load(const WeightStore& weights, FontBackboneKind kind) {
  const ResNetLayout layout = resnet_layout(kind);
  ResNetBackbone net;
  net.conv1 = VELUMI_TRY_VALUE(load_conv_norm(weights, "conv1", "bn1", 3, 64, 7, {.padding = 3, .stride = 2}));
  std::int64_t channels = 64;
  // Planes run 64, 128, 256, 512. The first stage keeps stride 1, as the stem and its pooling have
  // already reduced the map; the others halve it. With bottlenecks the channels leave as 256, 512,
  // 1024, 2048, and that last value is the input width of fc.
  for (std::size_t s = 0; s < 4; ++s) {
    const std::int64_t planes = std::int64_t{64} << s;
    net.layers[s] = VELUMI_TRY_VALUE(make_resnet_layer(weights.at("layer" + std::to_string(s + 1)), layout.bottleneck,
                                                       channels, planes, layout.blocks[s], s == 0 ? 1 : 2));
    channels = planes * layout.expansion;
  }
  net.fc = VELUMI_TRY_VALUE(load_linear(channels, static_cast<std::int64_t>(kOutputColumnCount), weights.at("fc")));
  return net;
}

at::Tensor ResNetBackbone::forward(const at::Tensor& input, bool train) const {
  at::Tensor x = conv1.forward(input, train).relu_();
  // No padding: a 256-pixel map pools to 127.
  x = at::max_pool2d(x, {3, 3}, {2, 2}, {0, 0});
  trace(x, "resnet.stem");
  for (std::size_t s = 0; s < layers.size(); ++s) {
    for (const ResidualBlock& block : layers[s]) x = residual_block_forward(block, x, train);
    trace(x, "resnet.layer", static_cast<std::int64_t>(s + 1));
  }
  // A spatial mean written as a sum times 1/area. The area is taken before the sums collapse both
  // axes, and the kept dimensions let axis 3 still mean the width in the second sum. A 512-pixel
  // crop arrives here as 16 × 16, so the factor is 1/256.
  const double area = static_cast<double>(x.size(2)) * static_cast<double>(x.size(3));
  x = x.sum(2, true).sum(3, true) * (1.0 / area);
  return fc.forward(x.reshape({input.size(0), x.size(1)}));
}

// The members carry the numbers of their weight keys, so the gaps between them are expected.
Result<SequentialFontNet> SequentialFontNet::load(const WeightStore& weights) {
  SequentialFontNet net;
  net.conv0 = VELUMI_TRY_VALUE(load_conv_norm(weights, "0", "1", 3, 64, 11, {.stride = 2}, /*with_bias=*/true));
  net.conv4 = VELUMI_TRY_VALUE(load_conv_norm(weights, "4", "5", 64, 128, 3, {.padding = 1}, /*with_bias=*/true));
  net.conv8 = VELUMI_TRY_VALUE(load_conv2d(128, 256, 3, {.padding = 1}, weights.at("8")));
  net.conv9 = VELUMI_TRY_VALUE(load_conv2d(256, 256, 3, {.padding = 1}, weights.at("9")));
  net.conv10 = VELUMI_TRY_VALUE(load_conv2d(256, 256, 3, {.padding = 1}, weights.at("10")));
  // The flattened size holds for 105-pixel crops: the first convolution gives (105 − 11) / 2 + 1 =
  // 48, the two poolings give 24 and then 12, and the padded 3 × 3 convolutions keep the size. A
  // side that ends in another map size does not fit this layer.
  net.fc14 = VELUMI_TRY_VALUE(load_linear(256 * 12 * 12, 4096, weights.at("14")));
  net.fc16 = VELUMI_TRY_VALUE(load_linear(4096, 4096, weights.at("16")));
  net.fc18 = VELUMI_TRY_VALUE(load_linear(4096, static_cast<std::int64_t>(kFontClassCount), weights.at("18")));
  return net;
}

at::Tensor SequentialFontNet::forward(const at::Tensor& input, bool train) const {
  at::Tensor x = at::max_pool2d(conv0.forward(input, train).relu_(), {2, 2}, {2, 2});
  x = at::max_pool2d(conv4.forward(x, train).relu_(), {2, 2}, {2, 2});
  x = at::relu(conv10.forward(at::relu(conv9.forward(at::relu(conv8.forward(x))))));
  x = at::relu(fc14.forward(x.flatten(1)));
  x = at::relu(fc16.forward(x));
  // The last layer has no activation, since its outputs are raw logits that may be negative.
  return fc18.forward(x);
}

Result<FontDetectorModel> FontDetectorModel::load(const WeightStore& weights, FontBackboneKind kind) {
  FontDetectorModel model;
  model.kind_ = kind;
  if (kind == FontBackboneKind::Sequential105)
    model.network_ = VELUMI_TRY_VALUE(SequentialFontNet::load(weights));
  else
    model.network_ = VELUMI_TRY_VALUE(ResNetBackbone::load(weights, kind));
  return model;
}

Result<at::Tensor> pad_font_outputs(const at::Tensor& logits) {
  const std::int64_t width = logits.size(1);
  if (width == static_cast<std::int64_t>(kOutputColumnCount)) return logits;
  if (width != static_cast<std::int64_t>(kFontClassCount))
    return fail("Unexpected output dimension from backbone: got {}, expected {}", width, kOutputColumnCount);
  return tensor_try([&] {
    // Taking the options from the logits gives the zeros the same element type and device. Zeros
    // are not neutral once decoded: each is a sigmoid of 0.5, which reads as mid-grey colours, a
    // font size of half the crop width and an angle of 0.
    return at::cat({logits, at::zeros({logits.size(0), static_cast<std::int64_t>(kStyleColumnCount)}, logits.options())},
                   1);
  });
}

Result<at::Tensor> FontDetectorModel::forward(const at::Tensor& x, bool train) const {
  const at::Tensor logits = VELUMI_TRY_VALUE(
      tensor_try([&] { return std::visit([&](const auto& net) { return net.forward(x, train); }, network_); }));
  return pad_font_outputs(logits);
}

}  // namespace velumi::ml::font_detector
