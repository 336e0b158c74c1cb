#pragma once
// A 2-D convolution run by oneDNN directly (the library libtorch's CPU
// convolutions run on), for F32 maps on the CPU, channels-last. Packed once
// at load, it keeps the kernel in the layout the processor's oneDNN kernels
// want (the library's convolution reorders it on every call) and applies the
// convolution's activation, and a sum into an existing map, in the same pass
// over the output. oneDNN picks its kernels for the processor in the
// process (AVX-512 or AVX2; ONEDNN_MAX_CPU_ISA caps it).
//
// One primitive per input size is created on first use and kept (the last
// few sizes); the kernel is reordered once per kernel layout the primitives
// want. Runs are thread-safe: each brings its own scratch memory.

#include <memory>

#include <ATen/core/Tensor.h>

#include "ml/common/layers/conv.h"

namespace velumi::ml {

class OnednnConvolution {
 public:
  // The convolution packed for oneDNN, or null when oneDNN cannot run it
  // here (a kernel that is not F32 on the CPU).
  static std::shared_ptr<const OnednnConvolution> pack(const Conv2d& conv);

  ~OnednnConvolution();
  OnednnConvolution(const OnednnConvolution&) = delete;
  OnednnConvolution& operator=(const OnednnConvolution&) = delete;

  // Whether this is `conv` as packed: the same kernel and bias tensors,
  // settings and activation.
  bool packs(const Conv2d& conv) const;
  // Whether it runs `x`: a 4-D F32 map on the CPU with the kernel's input
  // channels, not requiring gradients (one not channels-last is copied into
  // that layout first).
  bool runs(const at::Tensor& x) const;
  // Whether `into` can take the output of `x` in place: channels-last F32,
  // of the output's shape.
  bool can_add_into(const at::Tensor& x, const at::Tensor& into) const;

  // act(conv(x) + bias), channels-last. `runs(x)` must hold.
  at::Tensor forward(const at::Tensor& x) const;
  // into ← act(conv(x) + bias + into). `can_add_into(x, into)` must hold.
  void forward_adding_into(const at::Tensor& x, const at::Tensor& into) const;

 private:
  struct State;
  explicit OnednnConvolution(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velumi::ml
