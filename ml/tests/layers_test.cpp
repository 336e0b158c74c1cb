/*
 * Checks layer structs, their loaders and their rewrites on random CPU tensors, against ATen's own
 * operators or a formula written out. Layers are built in place, loaded from safetensors bytes
 * encoded in memory, or loaded through a recording backend that also lists the names and shapes a
 * loader requested, in order. A loader returns a result that is tested before its layer is used,
 * and the layer's forward is then compared. Rewrites, such as folding a norm into a convolution or
 * relaying a kernel, are held to the output of the layers they replace.
 */
#include <array>
#include <optional>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/layers/batch_norm.h"
#include "ml/common/layers/batch_norm_folding.h"
#include "ml/common/layers/channels_last.h"
#include "ml/common/layers/conv.h"
#include "ml/common/layers/conv_bn.h"
#include "ml/common/layers/conv_transpose.h"
#include "ml/common/layers/layer_norm.h"
#include "ml/common/layers/linear.h"
#include "ml/common/layers/reflect_pad.h"
#include "ml/common/testing/recording_weights.h"
#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/weights/safetensors_file.h"
#include "runtime/zluda/zluda_active.h"

namespace velumi::ml {
namespace {

using testing::RecordingWeights;
using testing::WeightRequest;

// Goes through the real encoder and parser, so loaders meet the same shape and name checks as with
// a file on disk. The parse is checked with EXPECT because ASSERT returns without a value and
// cannot be used in a function that returns one.
WeightStore store_of(const std::vector<testing::TensorBytes>& tensors) {
  auto file = SafetensorsFile::from_bytes(testing::encode_safetensors(tensors));
  EXPECT_TRUE(file) << file.error().to_string();
  return WeightStore(std::make_shared<SafetensorsFile>(std::move(*file)), DType::f32, ComputeDevice::cpu());
}

TEST(ZludaKernelFix, FlagClearKeepsTheVeryKernel) {
  Conv2d layer{at::randn({4, 3, 3, 3}), at::randn({4}), {}};
  // Copying an at::Tensor copies a handle, not the data, so is_same below can tell the untouched
  // kernel from an equal copy.
  at::Tensor kernel = layer.weight;
  auto fixed = fix_conv2d_weight_for_zluda(layer, false);
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(fixed->weight.is_same(kernel));
}

TEST(ZludaKernelFix, FlagSetRelaysTheKernelWithoutChangingValues) {
  at::Tensor x = at::randn({1, 3, 5, 5});
  Conv2d layer{at::randn({2, 3, 1, 1}), at::randn({2}), {}};
  at::Tensor bias = *layer.bias;
  // The kernel is moved into a buffer with one extra element at the end of each row; the returned
  // weight is a view that leaves the extra column out. Sizes and values stay as they were and only
  // the strides show the change.
  auto fixed = fix_conv2d_weight_for_zluda(layer, true);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->weight.sizes().vec(), (std::vector<std::int64_t>{2, 3, 1, 1}));
  EXPECT_EQ(fixed->weight.stride(2), 2);  // rows of the [2, 3, 1, 2] buffer
  EXPECT_TRUE(fixed->bias->is_same(bias));
  // Widens the view to the whole buffer so the hidden column can be read. Strides for [2, 3, 1, 2]
  // are 1 along a row, 2 between rows, 2·1 = 2 between input channels and 3·2 = 6 between output
  // channels. The extra column must hold zeros.
  at::Tensor buffer = fixed->weight.as_strided({2, 3, 1, 2}, {6, 2, 2, 1});
  EXPECT_TRUE(at::equal(buffer.select(3, 1), at::zeros({2, 3, 1})));
  // Exact equality, not a tolerance: the same kernel values take part in the same sums.
  EXPECT_TRUE(at::equal(fixed->forward(x), layer.forward(x)));

  auto conv1d = fix_conv1d_weight_for_zluda(at::randn({2, 3, 4}), std::nullopt, {}, true);
  ASSERT_TRUE(conv1d);
  // In one dimension the length-4 row also gains one element, so consecutive input channels lie 5
  // apart.
  EXPECT_EQ(conv1d->weight.stride(1), 5);
  // A rank-2 weight is not a 2-D convolution kernel; with the flag set it comes back as an error.
  auto flat = fix_conv2d_weight_for_zluda(Conv2d{at::randn({2, 3}), std::nullopt, {}}, true);
  EXPECT_FALSE(flat);
}

TEST(ZludaKernelFix, LoadersReadTheProcessFlag) {
  auto weights = store_of({testing::tensor_bytes("weight", at::randn({2, 3, 3, 3})),
                           testing::tensor_bytes("bias", at::randn({2}))});
  {
    // The override lasts for this block. A kernel 3 wide then has rows 3 + 1 = 4 apart, and the
    // same load after the block gives 3 again, so the flag has to be read at load time and not
    // remembered from the first load.
    runtime::zluda::ActiveFlagOverride flag(true);
    auto conv = load_conv2d(3, 2, 3, {}, weights);
    ASSERT_TRUE(conv);
    EXPECT_EQ(conv->weight.stride(2), 4);
  }
  auto conv = load_conv2d(3, 2, 3, {}, weights);
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->weight.stride(2), 3);
}

TEST(LayerLoaders, GroupsAreCheckedAgainstTheStoredKernel) {
  auto weights = store_of({testing::tensor_bytes("weight", at::randn({4, 4, 3, 3}))});
  // The expected second axis is input channels over groups, 4 / 2 = 2, while the store holds 4.
  // The mismatch must surface as a load error rather than later in forward.
  auto grouped = load_conv2d_no_bias(4, 4, 3, {.padding = 1, .groups = 2}, weights);
  ASSERT_FALSE(grouped);
  EXPECT_EQ(grouped.error().to_string(), "shape mismatch for tensor `weight`: expected [4, 2, 3, 3], got [4, 4, 3, 3]");
  // Zero groups has to be refused before the channel count is divided by it.
  EXPECT_EQ(load_conv2d_no_bias(4, 4, 3, {.groups = 0}, weights).error().to_string(),
            "convolution groups must be at least 1, got 0");
  // 4 is not a multiple of 3, and this is reported ahead of a shape that could not be computed.
  EXPECT_EQ(load_conv2d_no_bias(4, 4, 3, {.groups = 3}, weights).error().to_string(),
            "4 input channels cannot be split into 3 convolution groups");
  // The kernel fits here, so the load gets as far as the bias, which load_conv2d requires and the
  // store lacks.
  EXPECT_EQ(load_conv2d(4, 4, 3, {}, weights).error().to_string(), "cannot find tensor `bias`");
}

TEST(LayerLoaders, BatchNormEpsIsCheckedBeforeAnyFetch) {
  auto recording = std::make_shared<RecordingWeights>();
  WeightStore weights(recording, DType::f32, ComputeDevice::cpu());
  auto negative = load_batch_norm(4, -0.5, weights.at("bn"));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().to_string(), "batch-norm eps cannot be negative -0.5");
  // The empty request list proves the order: eps is judged first, and a bad value costs no tensor
  // read.
  EXPECT_TRUE(recording->requests().empty());
  EXPECT_EQ(load_batch_norm(4, -1e-10, weights).error().to_string(),
            "batch-norm eps cannot be negative -0.0000000001");

  // Zero is the boundary and is accepted. Since the two refused loads above requested nothing, the
  // list checked below holds this load's four requests and no others.
  auto zero = load_batch_norm(4, 0.0, weights.at("bn"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->momentum, 0.1);
  EXPECT_EQ(recording->requests(),
            (std::vector<WeightRequest>{{"bn.running_mean", Shape{4}}, {"bn.running_var", Shape{4}},
                                        {"bn.weight", Shape{4}}, {"bn.bias", Shape{4}}}));
}

// Error messages print numbers through plain_decimal. The rows fix its form: the shortest digits
// that identify the double (0.1 stays \"0.1\"), no trailing \".0\" (2.0 gives \"2\"), and
// written-out zeros at both extremes (1e-5 gives \"0.00001\", 1e21 gives a 1 and 21 zeros).
TEST(LayerLoaders, PlainDecimalNeverUsesAnExponent) {
  struct Row {
    double value;
    const char* text;
  };
  for (Row row : {Row{-0.5, "-0.5"}, Row{1e-5, "0.00001"}, Row{-1e-10, "-0.0000000001"}, Row{2.0, "2"},
                  Row{-1.0, "-1"}, Row{0.0, "0"}, Row{123.25, "123.25"}, Row{1e21, "1000000000000000000000"},
                  Row{0.1, "0.1"}, Row{-3.0e-7, "-0.0000003"}})
    EXPECT_EQ(plain_decimal(row.value), row.text) << row.value;
}

// The store deliberately holds a convolution bias as well. The norm subtracts a mean and adds its
// own bias, so the block loads its convolution without one, and the request list must not mention
// it.
TEST(LayerLoaders, ConvBnReadsOnlyItsFiveTensorsInOrder) {
  // The recorder wraps a real file here, so requests are both logged and answered with stored
  // values. The 0.5 added to running_var keeps the variances positive, since the forward pass
  // takes their square root.
  auto recording = std::make_shared<RecordingWeights>(
      std::make_shared<SafetensorsFile>(*SafetensorsFile::from_bytes(testing::encode_safetensors({
          testing::tensor_bytes("cv1.conv.weight", at::randn({8, 3, 3, 3})),
          testing::tensor_bytes("cv1.conv.bias", at::randn({8})),
          testing::tensor_bytes("cv1.bn.running_mean", at::randn({8})),
          testing::tensor_bytes("cv1.bn.running_var", at::rand({8}) + 0.5),
          testing::tensor_bytes("cv1.bn.weight", at::randn({8})),
          testing::tensor_bytes("cv1.bn.bias", at::randn({8})),
      }))));
  WeightStore weights(recording, DType::f32, ComputeDevice::cpu());
  auto block = load_conv_bn(weights.at("cv1"), 3, 8, 3, 1);
  ASSERT_TRUE(block) << block.error().to_string();
  EXPECT_EQ(recording->requests(),
            (std::vector<WeightRequest>{{"cv1.conv.weight", Shape{8, 3, 3, 3}},
                                        {"cv1.bn.running_mean", Shape{8}},
                                        {"cv1.bn.running_var", Shape{8}},
                                        {"cv1.bn.weight", Shape{8}},
                                        {"cv1.bn.bias", Shape{8}}}));
  EXPECT_FALSE(block->conv.bias);
  // Padding is derived from the kernel and not passed in: 3 / 2 = 1. With stride 1 the map keeps
  // its size, (6 + 2·1 − 3) / 1 + 1 = 6, as the forward check at the end confirms.
  EXPECT_EQ(block->conv.settings.padding, 1);
  EXPECT_EQ(block->bn.eps, 1e-5);
  EXPECT_EQ(block->forward(at::randn({1, 3, 6, 6})).sizes().vec(), (std::vector<std::int64_t>{1, 8, 6, 6}));
}

TEST(LayerLoaders, NormsComputeTheirFormulas) {
  auto recording = std::make_shared<RecordingWeights>(5);
  WeightStore weights(recording, DType::f32, ComputeDevice::cpu());
  at::Tensor x = at::randn({2, 3, 4, 5});

  auto bn = load_batch_norm(3, 1e-3, weights.at("bn"));
  ASSERT_TRUE(bn);
  // Lines a per-channel vector up with axis 1 of an N×C×H×W map, so that it broadcasts over batch
  // and space.
  auto c = [](const at::Tensor& t) { return t.reshape({1, 3, 1, 1}); };
  // The norm uses the stored running statistics, not those of the batch, which is what later
  // allows it to be folded into a convolution.
  at::Tensor expected_bn = (x - c(bn->running_mean)) / at::sqrt(c(bn->running_var) + 1e-3) * c(bn->weight) + c(bn->bias);
  EXPECT_TRUE(at::allclose(bn->forward(x), expected_bn, 1e-5, 1e-5));

  auto ln = load_layer_norm(5, 1e-6, weights.at("ln"));
  ASSERT_TRUE(ln);
  at::Tensor mean = x.mean({-1}, true);
  // The variance divides by n, not n − 1, and is taken over the last axis alone; at::var's default
  // would give a different result for five elements.
  at::Tensor var = (x - mean).pow(2).mean({-1}, true);
  at::Tensor expected_ln = (x - mean) / at::sqrt(var + 1e-6) * ln->weight + ln->bias;
  EXPECT_TRUE(at::allclose(ln->forward(x), expected_ln, 1e-5, 1e-5));
  EXPECT_EQ(recording->requests().back(), (WeightRequest{"ln.bias", Shape{5}}));
}

TEST(LayerLoaders, LinearIsAnAffineMapOverTheLastAxis) {
  auto recording = std::make_shared<RecordingWeights>(2);
  // Stored weights are [out, in], here [3, 5], hence the transpose in the formula below: [2, 4, 5]
  // times [5, 3] gives [2, 4, 3].
  auto linear = load_linear(5, 3, WeightStore(recording, DType::f32, ComputeDevice::cpu()).at("fc"));
  ASSERT_TRUE(linear);
  EXPECT_EQ(recording->requests(),
            (std::vector<WeightRequest>{{"fc.weight", Shape{3, 5}}, {"fc.bias", Shape{3}}}));
  at::Tensor x = at::randn({2, 4, 5});
  EXPECT_TRUE(at::allclose(linear->forward(x), at::matmul(x, linear->weight.t()) + *linear->bias, 1e-5, 1e-5));
}

TEST(LayerLoaders, LinearOverPositionsAgreesWithTheRowByRowForm) {
  // Sizes large enough for the engine's convolution kernels, a batch of two,
  // a transposed (non-contiguous) input and a rank the convolution form does
  // not take, each with and without a bias.
  const std::vector<at::Tensor> inputs = {at::randn({1, 3000, 16}), at::randn({2, 700, 24}).narrow(2, 0, 16),
                                          at::randn({1, 16, 900}).transpose(1, 2), at::randn({40, 16})};
  for (const bool with_bias : {true, false}) {
    Linear linear{at::randn({12, 16}), std::nullopt};
    if (with_bias) linear.bias = at::randn({12});
    for (const at::Tensor& x : inputs) {
      const at::Tensor y = linear.forward_positions(x);
      // The leading :: is needed because plain testing names velumi::ml::testing inside this
      // namespace.
      SCOPED_TRACE(::testing::Message() << "input " << x.sizes() << (with_bias ? " with bias" : " without bias"));
      EXPECT_EQ(y.sizes(), linear.forward(x).sizes());
      // Holds for the narrowed and transposed inputs too: their strides must not carry over into
      // the result.
      EXPECT_TRUE(y.is_contiguous());
      // The two forms may add the same products in a different order, so they agree to a tolerance
      // and not bit for bit.
      EXPECT_TRUE(at::allclose(y, linear.forward(x), 1e-4, 1e-4));
    }
  }
}

// With fixed running statistics a norm is one scale and one shift per channel, (y − mean) / √(var
// + eps) · weight + bias, so the layer before it can absorb both. The test does this for 2-D, 1-D
// and transposed convolutions, then for a plain per-channel scale.
TEST(BatchNormFolding, FoldedConvolutionsComputeTheSameAsConvolutionThenNorm) {
  at::manual_seed(3);
  auto recording = std::make_shared<RecordingWeights>(4);
  WeightStore weights(recording, DType::f32, ComputeDevice::cpu());
  auto bn = load_batch_norm(6, 1e-5, weights.at("bn"));
  ASSERT_TRUE(bn);
  at::Tensor x = at::randn({2, 4, 7, 5});
  for (bool with_bias : {true, false}) {
    SCOPED_TRACE(with_bias);
    auto conv = with_bias ? load_conv2d(4, 6, 3, {.padding = 1}, weights.at("conv"))
                          : load_conv2d_no_bias(4, 6, 3, {.padding = 1}, weights.at("conv"));
    ASSERT_TRUE(conv);
    auto folded = fold_batch_norm(*conv, *bn);
    ASSERT_TRUE(folded);
    // Without a bias of its own the convolution must gain one in the fold, or the norm's mean and
    // bias would be lost; this comparison covers that case on the second pass.
    EXPECT_TRUE(at::allclose(folded->forward(x), bn->forward(conv->forward(x)), 1e-4, 1e-5));
    EXPECT_TRUE(folded->weight.is_contiguous());
  }
  // 1-D, in BF16: the kernel keeps its type.
  Conv1d line{at::randn({6, 4, 3}).to(at::kBFloat16), at::randn({6}).to(at::kBFloat16), {.stride = 2}};
  auto folded_line = fold_batch_norm(line, *bn);
  ASSERT_TRUE(folded_line);
  EXPECT_EQ(folded_line->weight.scalar_type(), at::kBFloat16);
  at::Tensor row = at::randn({2, 4, 9});
  // The reference runs in F32 from the same BF16 values, a widening that loses nothing. The
  // tolerance is wide because BF16 keeps 8 significant bits, so folded kernel values are rounded
  // to within about 0.4 percent.
  EXPECT_TRUE(at::allclose(folded_line->forward(row.to(at::kBFloat16)).to(at::kFloat),
                           bn->forward(at::conv1d(row, line.weight.to(at::kFloat), line.bias->to(at::kFloat), 2)),
                           0.05, 0.05));
  // A transposed convolution, its output channels on the kernel's second
  // axis: the phases are prepared from the folded kernel.
  for (bool with_bias : {true, false}) {
    SCOPED_TRACE(with_bias);
    const ConvTransposeSettings settings{.stride = 2, .padding = 1};
    std::optional<at::Tensor> bias;
    if (with_bias) bias = at::randn({6});
    const at::Tensor kernel = at::randn({4, 6, 4, 4});
    // The layer goes in with phases made from the unfolded kernel. Folding has to rebuild them,
    // since stale phases would give the output without the norm.
    auto up = fold_batch_norm(
        ConvTranspose2d{kernel, bias, settings, prepare_conv_transpose_phases(kernel, bias, settings).value()}, *bn);
    ASSERT_TRUE(up) << up.error().to_string();
    // An undefined tensor is how ATen takes a missing bias.
    const at::Tensor expected = bn->forward(at::conv_transpose2d(x, kernel, bias ? *bias : at::Tensor(), 2, 1));
    EXPECT_TRUE(at::allclose(up->forward(x), expected, 1e-4, 1e-5));
  }
  // A layer scale after a convolution.
  auto conv = load_conv2d(4, 6, 1, {}, weights.at("pw"));
  ASSERT_TRUE(conv);
  const at::Tensor gamma = at::randn({1, 6, 1, 1});
  // Scaling the output means scaling kernel and bias alike: gamma · (W·x + b) = (gamma·W)·x +
  // gamma·b. Leaving the bias out would pass only for a layer without one.
  auto scaled = scale_output_channels(*conv, gamma);
  ASSERT_TRUE(scaled);
  EXPECT_TRUE(at::allclose(scaled->forward(x), gamma * conv->forward(x), 1e-5, 1e-5));
}

// The phase decomposition against the library's own transposed convolution:
// every stride-2 kernel the networks use and its neighbours, with and without
// padding, output padding and bias, on odd and even input sizes.
TEST(ConvTranspose, PhasesEqualTheLibrarysTransposedConvolution) {
  at::manual_seed(7);
  struct Row {
    std::int64_t stride, kernel, padding, output_padding;
  };
  // The loops give 3·2·2 = 12 stride-2 rows. A kernel of 3 is the uneven case: along an axis one
  // phase takes taps 0 and 2, the other tap 1. The rows added afterwards cover stride 3 with the
  // largest output padding it allows, an uneven 5-tap kernel, and stride 1, where there is a
  // single phase.
  std::vector<Row> rows;
  for (std::int64_t kernel : {2, 3, 4})
    for (std::int64_t padding : {0, 1})
      for (std::int64_t output_padding : {0, 1}) rows.push_back({2, kernel, padding, output_padding});
  rows.push_back({3, 3, 1, 2});
  rows.push_back({3, 5, 2, 0});
  rows.push_back({1, 3, 1, 0});
  rows.push_back({2, 1, 0, 1});  // phases without taps hold only the bias
  for (const Row& row : rows)
    for (bool with_bias : {false, true})
      for (auto size : {std::array<std::int64_t, 2>{7, 6}, std::array<std::int64_t, 2>{1, 4}}) {
        SCOPED_TRACE(::testing::Message() << "stride " << row.stride << " kernel " << row.kernel << " padding "
                                          << row.padding << " output padding " << row.output_padding << " bias "
                                          << with_bias << " input " << size[0] << "x" << size[1]);
        at::Tensor x = at::randn({2, 5, size[0], size[1]});
        at::Tensor weight = at::randn({5, 3, row.kernel, row.kernel});
        std::optional<at::Tensor> bias;
        if (with_bias) bias = at::randn({3});
        const ConvTransposeSettings settings{row.stride, row.padding, row.output_padding};
        at::Tensor expected;
        // Some combinations leave no output. Height 1 with kernel 2, padding 1 and no output
        // padding gives (1 − 1)·2 − 2·1 + 2 = 0 rows.
        try {
          expected = at::conv_transpose2d(x, weight, bias ? *bias : at::Tensor(), row.stride, row.padding,
                                          row.output_padding);
        } catch (const std::exception&) {
          continue;  // an empty output, refused by both
        }
        auto phases = prepare_conv_transpose_phases(weight, bias, settings);
        ASSERT_TRUE(phases) << phases.error().to_string();
        // A channels-last map through the kernel stored channels-last stays
        // channels-last, with the same values.
        const ConvTranspose2d plain{weight, bias, settings, *phases};
        for (const bool channels_last : {false, true}) {
          const auto format = channels_last ? at::MemoryFormat::ChannelsLast : at::MemoryFormat::Contiguous;
          const ConvTranspose2d layer = channels_last ? kernel_channels_last_on_cpu(plain) : plain;
          at::Tensor actual = layer.forward(x.contiguous(format));
          // Sizes are asserted first because the subtraction below could broadcast or throw on
          // maps of different sizes.
          ASSERT_EQ(actual.sizes(), expected.sizes()) << channels_last;
          EXPECT_LE((actual - expected).abs().max().item<float>(), 1e-5f) << channels_last;
          EXPECT_TRUE(actual.is_contiguous(format)) << channels_last;
        }
      }
}

// Mirror padding in every layout and type equals the library's mirror
// padding of the same map in F32, and a channels-last map stays
// channels-last (the corners mirror both ways).
TEST(ReflectPad, EqualsTheLibrarysMirrorPaddingInTheMapsOwnLayout) {
  at::manual_seed(3);
  for (const auto type : {at::kFloat, at::kDouble, at::kBFloat16})
    for (const bool channels_last : {false, true})
      for (const std::int64_t p : {1, 2, 3})
        for (const auto size : {std::array<std::int64_t, 4>{2, 3, 5, 7}, std::array<std::int64_t, 4>{1, 8, 4, 4}}) {
          SCOPED_TRACE(::testing::Message() << at::toString(type) << " channels-last " << channels_last << " p " << p
                                            << " size " << size[2] << "x" << size[3]);
          // A side of 4 with p = 3 is the tightest case: mirroring skips the edge element itself,
          // so p has to stay below the side.
          const at::Tensor plain = at::randn({size[0], size[1], size[2], size[3]}).to(type);
          const auto format = channels_last ? at::MemoryFormat::ChannelsLast : at::MemoryFormat::Contiguous;
          const at::Tensor padded = reflect_pad2d(plain.contiguous(format), p);
          // Exact equality is right because padding copies elements without arithmetic. Rounding
          // doubles to F32 before or after the copy gives the same values.
          EXPECT_TRUE(at::equal(padded.to(at::kFloat), at::reflection_pad2d(plain.to(at::kFloat), {p, p, p, p})));
          EXPECT_TRUE(padded.is_contiguous(format));
          EXPECT_EQ(padded.scalar_type(), type);
        }
  const at::Tensor map = at::rand({1, 2, 3, 3}).contiguous(at::MemoryFormat::ChannelsLast);
  // Padding by 0 hands back the same tensor, with no copy. Padding by 3 on a side of 3 has only 2
  // elements to mirror and throws.
  EXPECT_TRUE(reflect_pad2d(map, 0).is_same(map));
  EXPECT_THROW(reflect_pad2d(map, 3), std::exception);
}

TEST(ConvTranspose, LoaderPreparesThePhasesAndChecksSettings) {
  at::Tensor weight = at::randn({4, 2, 4, 4});
  auto weights = store_of({testing::tensor_bytes("weight", weight), testing::tensor_bytes("bias", at::randn({2}))});
  auto layer = load_conv_transpose2d(weights, 4, 2, 4, {.stride = 2, .padding = 1}, /*with_bias=*/true);
  ASSERT_TRUE(layer) << layer.error().to_string();
  EXPECT_TRUE(layer->phases.uniform);
  // Stride 2 on both axes makes 2·2 = 4 phases; with 2 output channels that is 8 on the first
  // axis, over 4 input channels. The 4 taps per axis split evenly, 4 / 2 = 2.
  EXPECT_EQ(layer->phases.kernel.sizes().vec(), (std::vector<std::int64_t>{8, 4, 2, 2}));
  at::Tensor x = at::randn({1, 4, 5, 5});
  EXPECT_TRUE(at::allclose(layer->forward(x), at::conv_transpose2d(x, layer->weight, *layer->bias, 2, 1), 1e-5, 1e-5));
  // The kernel's first axis is input channels and its second output channels, the reverse of a
  // plain convolution, so asking for 3 outputs fails on the second number.
  EXPECT_EQ(load_conv_transpose2d(weights, 4, 3, 4, {.stride = 2}, false).error().to_string(),
            "shape mismatch for tensor `weight`: expected [4, 3, 4, 4], got [4, 2, 4, 4]");

  // Each row breaks one rule. The stride comes first because the bound on output padding is the
  // stride itself: 2 is refused at stride 2, while 1 would pass.
  const struct {
    ConvTransposeSettings settings;
    const char* message;
  } refused[] = {
      {{.stride = 0}, "transposed convolution stride must be at least 1, got 0"},
      {{.stride = 2, .padding = -1}, "transposed convolution padding cannot be negative, got -1"},
      {{.stride = 2, .output_padding = 2}, "transposed convolution output padding must be below the stride 2, got 2"},
  };
  for (const auto& r : refused)
    EXPECT_EQ(prepare_conv_transpose_phases(weight, std::nullopt, r.settings).error().to_string(), r.message);
}

}  // namespace
}  // namespace velumi::ml
