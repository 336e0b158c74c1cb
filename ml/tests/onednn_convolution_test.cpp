#include "ml/common/layers/onednn_convolution.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <ATen/ATen.h>

#include "ml/common/layers/channels_last.h"
#include "ml/common/layers/conv.h"

namespace velumi::ml {
namespace {

// conv(x) + bias, then the activation, as the library computes them.
at::Tensor library_conv(const Conv2d& conv, const at::Tensor& x) {
  at::Tensor y = at::conv2d(x.contiguous(), conv.weight.contiguous(), conv.bias ? *conv.bias : at::Tensor(),
                            conv.settings.stride, conv.settings.padding, conv.settings.dilation,
                            conv.settings.groups);
  return activate_conv_output(y, conv.activation, conv.negative_slope);
}

float max_difference(const at::Tensor& a, const at::Tensor& b) { return (a - b).abs().max().item<float>(); }

at::Tensor x_requiring_gradients(const at::Tensor& x) {
  return x.contiguous(at::MemoryFormat::ChannelsLast).detach().requires_grad_(true);
}

// Every kernel shape, stride, dilation, grouping, activation and batch the
// networks use runs through oneDNN with the library's values, and leaves
// channels-last; so does the sum into an existing map.
TEST(OnednnConvolution, EqualsTheLibrarysConvolutionAndActivation) {
  at::manual_seed(11);
  struct Row {
    std::int64_t in, out, k;
    ConvSettings settings;
  };
  const Row rows[] = {
      {3, 8, 3, {.padding = 1, .stride = 2}},           // a stem on three channels
      {16, 24, 1, {}},                                  // 1 × 1
      {16, 16, 3, {.padding = 1}},                      // 3 × 3
      {8, 8, 7, {.padding = 3}},                        // 7 × 7
      {16, 8, 3, {.padding = 0, .dilation = 2}},        // dilated, unpadded (after a mirror pad)
      {16, 16, 3, {.padding = 1, .groups = 16}},        // depthwise
      {16, 8, 3, {.padding = 1, .stride = 2, .groups = 2}},
      {8, 4, 2, {.padding = 1}},                        // an even kernel (transposed-convolution phases)
  };
  const ConvActivation activations[] = {ConvActivation::none, ConvActivation::relu, ConvActivation::leaky_relu,
                                        ConvActivation::silu, ConvActivation::sigmoid};
  for (const Row& row : rows)
    for (const ConvActivation activation : activations)
      for (const bool with_bias : {false, true})
        for (const std::int64_t batch : {1, 2}) {
          SCOPED_TRACE(::testing::Message() << row.in << " → " << row.out << " k " << row.k << " groups "
                                            << row.settings.groups << " activation " << static_cast<int>(activation)
                                            << " bias " << with_bias << " batch " << batch);
          Conv2d conv{.weight = at::randn({row.out, row.in / row.settings.groups, row.k, row.k}) * 0.3,
                      .bias = with_bias ? std::optional<at::Tensor>(at::randn({row.out})) : std::nullopt,
                      .settings = row.settings,
                      .activation = activation,
                      .negative_slope = 0.1f};
          const Conv2d packed = kernel_channels_last_on_cpu(conv);
          ASSERT_TRUE(packed.packed);
          const at::Tensor x = at::randn({batch, row.in, 11, 9}).contiguous(at::MemoryFormat::ChannelsLast);
          ASSERT_TRUE(packed.packed->runs(x));
          const at::Tensor expected = library_conv(conv, x);
          const at::Tensor got = packed.forward(x);
          EXPECT_TRUE(got.is_contiguous(at::MemoryFormat::ChannelsLast));
          ASSERT_EQ(got.sizes(), expected.sizes());
          EXPECT_LE(max_difference(got, expected), 2e-5f);

          at::Tensor into = at::randn(expected.sizes()).contiguous(at::MemoryFormat::ChannelsLast);
          Conv2d plain = conv;
          plain.activation = ConvActivation::none;
          at::Tensor summed = into + library_conv(plain, x);
          activate_conv_output(summed, activation, 0.1f);
          packed.forward_adding_into(x, into);
          EXPECT_LE(max_difference(into, summed), 2e-5f);
        }
}

// A map in the default layout or a band of channels cut from a wider map
// runs after a copy into channels-last; another type, gradients, a wrong
// channel count or a layer changed after packing go through the library with
// the same values; so does a sum into a map of the default layout.
TEST(OnednnConvolution, WhatItDoesNotRunTakesTheLibrarysPath) {
  at::manual_seed(12);
  const Conv2d conv{.weight = at::randn({6, 4, 3, 3}), .bias = at::randn({6}), .settings = {.padding = 1},
                    .activation = ConvActivation::silu};
  const Conv2d packed = kernel_channels_last_on_cpu(conv);
  const at::Tensor plain = at::randn({1, 4, 7, 8});
  const at::Tensor band = at::randn({1, 10, 7, 8}).contiguous(at::MemoryFormat::ChannelsLast).narrow(1, 3, 4);
  for (const at::Tensor& x : {plain, band}) {
    ASSERT_TRUE(packed.packed->runs(x));
    const at::Tensor got = packed.forward(x);
    EXPECT_LE(max_difference(got, library_conv(conv, x)), 2e-5f);
    EXPECT_TRUE(got.is_contiguous(at::MemoryFormat::ChannelsLast));
  }
  EXPECT_FALSE(packed.packed->runs(plain.to(at::kDouble).contiguous(at::MemoryFormat::ChannelsLast)));
  EXPECT_FALSE(packed.packed->runs(at::randn({1, 3, 7, 8}).contiguous(at::MemoryFormat::ChannelsLast)));
  EXPECT_FALSE(packed.packed->runs(at::randn({0, 4, 7, 8}).contiguous(at::MemoryFormat::ChannelsLast)));
  EXPECT_FALSE(packed.packed->runs(x_requiring_gradients(plain)));

  // Changed after packing: the packed kernel no longer stands for the layer.
  Conv2d changed = packed;
  changed.activation = ConvActivation::relu;
  EXPECT_FALSE(changed.packed->packs(changed));
  const at::Tensor x = plain.contiguous(at::MemoryFormat::ChannelsLast);
  EXPECT_LE(max_difference(changed.forward(x), library_conv(changed, x)), 2e-5f);
  changed = packed;
  changed.weight = packed.weight * 2;
  EXPECT_FALSE(changed.packed->packs(changed));
  EXPECT_LE(max_difference(changed.forward(x), library_conv(changed, x)), 2e-5f);
  EXPECT_TRUE(followed_by(packed, ConvActivation::relu).packed->packs(followed_by(packed, ConvActivation::relu)));

  at::Tensor into = at::randn({1, 6, 7, 8});
  const at::Tensor before = into.clone();
  packed.forward_adding_into(x, into);
  EXPECT_LE(max_difference(into, at::silu(before + library_conv(followed_by(conv, ConvActivation::none), x))), 2e-5f);
}

// Sizes come and go (more of them than the layer keeps primitives for) and
// several threads run one layer at once: every run gives its own input's
// values.
TEST(OnednnConvolution, ManySizesAndThreadsAtOnce) {
  at::manual_seed(13);
  const Conv2d conv = kernel_channels_last_on_cpu(
      Conv2d{.weight = at::randn({8, 5, 3, 3}), .bias = at::randn({8}), .settings = {.padding = 1}});
  std::vector<at::Tensor> inputs;
  for (std::int64_t side = 3; side < 13; ++side)
    inputs.push_back(at::randn({1, 5, side, side + 2}).contiguous(at::MemoryFormat::ChannelsLast));
  std::vector<at::Tensor> expected;
  for (const at::Tensor& x : inputs) expected.push_back(library_conv(conv, x));
  for (int round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < inputs.size(); ++i)
      EXPECT_LE(max_difference(conv.forward(inputs[i]), expected[i]), 2e-5f) << "size " << i << " round " << round;

  std::vector<float> worst(4, 0.0f);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < worst.size(); ++t)
    threads.emplace_back([&, t] {
      for (int repeat = 0; repeat < 5; ++repeat)
        for (std::size_t i = t; i < inputs.size(); i += 2)
          worst[t] = std::max(worst[t], max_difference(conv.forward(inputs[i]), expected[i]));
    });
  for (std::thread& thread : threads) thread.join();
  for (const float w : worst) EXPECT_LE(w, 2e-5f);
}

// A block applies its activation once, whether its convolution was packed
// with it or built without it.
TEST(OnednnConvolution, ForwardThenAppliesTheBlocksActivationOnce) {
  at::manual_seed(14);
  const Conv2d bare{.weight = at::randn({4, 4, 1, 1}), .bias = at::randn({4}), .settings = {}};
  const at::Tensor x = at::randn({1, 4, 5, 5}).contiguous(at::MemoryFormat::ChannelsLast);
  const at::Tensor expected = at::leaky_relu(library_conv(bare, x), 0.1);
  for (const Conv2d& conv : {bare, kernel_channels_last_on_cpu(bare),
                             kernel_channels_last_on_cpu(followed_by(bare, ConvActivation::leaky_relu, 0.1f))})
    EXPECT_LE(max_difference(forward_then(conv, x, ConvActivation::leaky_relu, 0.1f), expected), 2e-5f);
}

}  // namespace
}  // namespace velumi::ml
