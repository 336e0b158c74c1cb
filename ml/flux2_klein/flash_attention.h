#pragma once
// The fused attention of a CUDA device: one kernel launch per attention,
// without forming the score matrix. The host side lives here as pure
// functions (input checks, window rule, kernel variant, the 440-byte
// parameter block, grid and memory sizes) and one forward that drives a
// `CudaDriver`. The PTX module of the kernels is embedded only when the build
// is given one (see the README); without it a real device fails when the
// kernel is looked up. The CPU uses the chunked plain attention of the
// transformer instead.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include "base/error/error.h"
#include "ml/flux2_klein/cuda_driver.h"

namespace velumi::ml::flux2_klein {

inline constexpr std::string_view kFlashModuleName = "flash_fwd_hdim128_sm80_driver";
inline constexpr std::size_t kFlashParamsBytes = 440;

struct FlashAttentionOp {
  std::optional<std::uint64_t> left_window{};
  std::optional<std::uint64_t> right_window{};
  std::optional<float> softcap{};
  bool alibi = false;
  float scale = 1.0f;
};

// One input as the kernel reads it: the device address of its first element
// and its layout in elements.
struct FlashTensor {
  c10::ScalarType type = c10::ScalarType::BFloat16;
  DeviceAddress address = 0;
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
};

// What the checks found: sizes, element type and the windows after the rule.
struct FlashShape {
  std::int64_t batch = 0, q_len = 0, k_len = 0, heads = 0, kv_heads = 0, head_dim = 0;
  bool is_bf16 = false;
  std::int32_t left_window = -1;
  std::int32_t right_window = -1;
};

// The element type, layout, shape and head checks, then the window rule.
Result<FlashShape> check_flash_inputs(const FlashAttentionOp& op, const FlashTensor& q, const FlashTensor& k,
                                      const FlashTensor& v);
// The limits of the kernels in this module: head dim 128, full non-causal
// attention, no alibi, no soft cap.
Result<void> check_flash_build_limits(const FlashAttentionOp& op, const FlashShape& shape);

struct FlashVariant {
  std::int64_t key_block = 64;
  std::uint32_t shared_bytes = 65536;
  bool even = false;
  std::string_view kernel_name;
};

// Fails below compute capability 8.0.
Result<FlashVariant> choose_flash_variant(const FlashShape& shape, int major, int minor);
std::string_view flash_kernel_name(bool is_bf16, std::int64_t key_block, bool even);
Dim3 flash_grid(const FlashShape& shape);
// 32-bit floats of the softmax log-sum-exp workspace.
std::int64_t flash_workspace_elements(const FlashShape& shape);

using FlashLaunchParams = std::array<std::uint8_t, kFlashParamsBytes>;

FlashLaunchParams flash_launch_params(const FlashShape& shape, const FlashTensor& q, const FlashTensor& k,
                                      const FlashTensor& v, DeviceAddress output, DeviceAddress workspace,
                                      float scale);

struct FlashOutput {
  DeviceAddress address = 0;
  std::vector<std::int64_t> shape;  // q's, contiguous
};

// The CUDA forward of the "flash-attn" operation on `driver`, with the
// kernels' PTX text. Buffers of a failed call are released.
Result<FlashOutput> flash_attention_forward_cuda(const FlashAttentionOp& op, CudaDriver& driver,
                                                 std::string_view ptx, const FlashTensor& q, const FlashTensor& k,
                                                 const FlashTensor& v);

// The operation record of `run_flash_attention` (the right window 0 when
// causal, nothing else set) applied on `driver` with the kernels' `ptx`.
Result<FlashOutput> run_flash_attention_on(CudaDriver& driver, std::string_view ptx, const FlashTensor& q,
                                           const FlashTensor& k, const FlashTensor& v, float scale, bool causal);

// q [B, Lq, n, d], k and v [B, Lk, n, d] → [B, Lq, n, d]. On a CUDA device
// the kernels embedded in this build run through the device's driver.
Result<at::Tensor> run_flash_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                                       bool causal);

}  // namespace velumi::ml::flux2_klein
