/*
 * Runs one attention on a CUDA device by launching a PTX kernel through the driver. A call takes
 * addresses, shapes and strides out of the tensors, checks them into a FlashShape, allocates the
 * output and a workspace, picks a kernel variant, fills the parameter block and launches. The
 * input checks must come first, since the size, grid and parameter functions index and divide
 * without testing. The drivers, one per device, are the state that calls share, behind a mutex.
 * The output buffer ends up owned by the returned tensor.
 */
#include "ml/flux2_klein/flash_attention.h"

#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <ATen/ATen.h>

#include "ml/common/engine_call.h"
#include "ml/common/weights/weight_backend.h"
#include "ml/flux2_klein/embedded_flash_ptx.h"
#include "ml/flux2_klein/loaded_cuda_driver.h"

namespace velumi::ml::flux2_klein {
namespace {

// The engine's short name of an element type, as the refusal names it.
std::string_view element_type_name(c10::ScalarType type) {
  switch (type) {
    case c10::ScalarType::Byte: return "U8";
    case c10::ScalarType::Short: return "I16";
    case c10::ScalarType::Int: return "I32";
    case c10::ScalarType::Long: return "I64";
    case c10::ScalarType::Float: return "F32";
    case c10::ScalarType::Double: return "F64";
    case c10::ScalarType::Half: return "F16";
    case c10::ScalarType::BFloat16: return "BF16";
    default: return c10::toString(type);
  }
}

// Turns an optional window into the signed form, where -1 means no limit. A window longer than the
// keys limits nothing: with k_len 512, a window of 512 stays but 513 becomes -1. Comparing first
// keeps huge values away from the narrowing cast.
std::int32_t window_or_none(const std::optional<std::uint64_t>& window, std::int64_t k_len) {
  if (!window || *window > static_cast<std::uint64_t>(k_len)) return -1;
  return static_cast<std::int32_t>(*window);
}

// For values of 0 or more: 4097 with 128 gives 33 * 128 = 4224, while 4096 stays.
std::int64_t round_up(std::int64_t value, std::int64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

class ParamsWriter {
 public:
  explicit ParamsWriter(FlashLaunchParams& bytes) : bytes_(bytes) {}
  // T fixes how many bytes are written, so callers spell it out: put<float>(372, 1.0f) fills bytes
  // 372 to 375. The caller keeps offset + sizeof(T) within the block.
  template <class T>
  void put(std::size_t offset, T value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof(T));  // little-endian, as is the host
  }

 private:
  FlashLaunchParams& bytes_;
};

// A device buffer released on every exit unless it is handed on.
class DeviceBuffer {
 public:
  DeviceBuffer(CudaDriver& driver, DeviceAddress address) : driver_(&driver), address_(address) {}
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() {
    if (driver_) (void)driver_->free_async(address_);
  }
  DeviceAddress address() const { return address_; }
  // After this the caller owns the address; the null driver turns the destructor into a no-op.
  DeviceAddress release() {
    driver_ = nullptr;
    return address_;
  }

 private:
  CudaDriver* driver_;
  DeviceAddress address_;
};

constexpr std::size_t kElementBytes = 2;  // f16 and bf16 alike

// Keeps the bare address, not a share of the storage, so t must outlive the use of the result.
FlashTensor flash_tensor(const at::Tensor& t) {
  return {t.scalar_type(), reinterpret_cast<DeviceAddress>(t.data_ptr()), t.sizes().vec(), t.strides().vec()};
}

// One driver binding per device, kept for the life of the process: the
// kernels' module is loaded into a device once and shared by later calls.
Result<std::shared_ptr<CudaDriver>> flash_attention_driver(int ordinal) {
  static std::mutex mutex;
  static std::map<int, std::shared_ptr<CudaDriver>> drivers;
  // Held across the open as well, so two first calls for a device cannot both open a driver. A
  // failed open leaves the map untouched and the next call tries again.
  const std::lock_guard lock(mutex);
  if (auto it = drivers.find(ordinal); it != drivers.end()) return it->second;
  std::shared_ptr<CudaDriver> driver = VELUMI_TRY_VALUE(LoadedCudaDriver::open("libcuda.so.1", ordinal));
  drivers.emplace(ordinal, driver);
  return driver;
}

}  // namespace

Result<FlashShape> check_flash_inputs(const FlashAttentionOp& op, const FlashTensor& q, const FlashTensor& k,
                                      const FlashTensor& v) {
  FlashShape shape;
  if (q.type == c10::ScalarType::Half) {
    shape.is_bf16 = false;
  } else if (q.type == c10::ScalarType::BFloat16) {
    shape.is_bf16 = true;
  } else {
    return fail("flash-attn is only supported for f16/bf16 ({})", element_type_name(q.type));
  }
  for (const auto& [name, t] : {std::pair{"k", &k}, std::pair{"v", &v}})
    if (t->type != q.type)
      return fail("flash-attn expects {} of type {}, got {}", name, element_type_name(q.type), element_type_name(t->type));
  if (q.shape.size() != 4 || k.shape.size() != 4 || v.shape.size() != 4)
    return fail("flash-attn expects q, k and v of 4 dimensions, got {}, {} and {}", q.shape.size(), k.shape.size(),
                v.shape.size());
  // The parameter block carries the strides of the first three dimensions only, so the kernel
  // cannot be told of gaps between elements of the last one.
  for (const auto& [name, t] : {std::pair{"q", &q}, std::pair{"k", &k}, std::pair{"v", &v}})
    if (t->strides.size() != 4 || t->strides[3] != 1)
      return fail("the last dim of {} must be contiguous {}", name, shape_text(t->strides));
  shape.batch = q.shape[0];
  shape.q_len = q.shape[1];
  shape.heads = q.shape[2];
  shape.head_dim = q.shape[3];
  shape.k_len = k.shape[1];
  shape.kv_heads = k.shape[2];
  const std::vector<std::int64_t> expected{shape.batch, shape.k_len, shape.kv_heads, shape.head_dim};
  if (k.shape != expected) return fail("shape mismatch q {} and k {}", shape_text(q.shape), shape_text(k.shape));
  if (v.shape != expected) return fail("shape mismatch q {} and v {}", shape_text(q.shape), shape_text(v.shape));
  if (shape.head_dim > 256) return fail("only supports head dimension at most 256 (got {})", shape.head_dim);
  if (shape.head_dim % 8 != 0) return fail("only supports head sizes that are a multiple of 8 (got {})", shape.head_dim);
  // Rules out a remainder by zero in the next check and a division by zero in the parameter block.
  if (shape.kv_heads <= 0) return fail("flash-attn needs at least one k/v head, got {}", shape.kv_heads);
  if (shape.heads % shape.kv_heads != 0)
    return fail("number of k/v heads {} must divide number of heads in query {}", shape.kv_heads, shape.heads);

  shape.left_window = window_or_none(op.left_window, shape.k_len);
  shape.right_window = window_or_none(op.right_window, shape.k_len);
  const auto k_len = static_cast<std::int32_t>(shape.k_len);
  // Once one side is limited, the other is spelled out as the full key length, so the windows are
  // both -1 or both set. Causal with k_len 512: -1 and 0 become 512 and 0.
  if (shape.left_window < 0 && shape.right_window >= 0) shape.left_window = k_len;
  if (shape.right_window < 0 && shape.left_window >= 0) shape.right_window = k_len;
  return shape;
}

// The windows arrive after the rule above, so a causal call comes as (k_len, 0) and is refused;
// only windows that were absent or longer than the keys pass.
Result<void> check_flash_build_limits(const FlashAttentionOp& op, const FlashShape& shape) {
  if (shape.head_dim != 128) return fail("flash-attn build only supports head dimension 128");
  if (shape.left_window != -1 || shape.right_window != -1)
    return fail("flash-attn build only supports non-causal full attention");
  if (op.alibi) return fail("flash-attn build does not support alibi");
  if (op.softcap && *op.softcap != 0.0f) return fail("flash-attn build does not support softcap");
  return {};
}

// A key block other than 32 is taken as 64. The names must match the PTX module's entry points,
// since the kernel is looked up by name.
std::string_view flash_kernel_name(bool is_bf16, std::int64_t key_block, bool even) {
  static constexpr std::string_view kNames[2][2][2] = {
      {{"flash_fwd_hdim128_fp16_block32_uneven", "flash_fwd_hdim128_fp16_block32_even"},
       {"flash_fwd_hdim128_fp16_block64_uneven", "flash_fwd_hdim128_fp16_block64_even"}},
      {{"flash_fwd_hdim128_bf16_block32_uneven", "flash_fwd_hdim128_bf16_block32_even"},
       {"flash_fwd_hdim128_bf16_block64_uneven", "flash_fwd_hdim128_bf16_block64_even"}},
  };
  return kNames[is_bf16 ? 1 : 0][key_block == 32 ? 0 : 1][even ? 1 : 0];
}

Result<FlashVariant> choose_flash_variant(const FlashShape& shape, int major, int minor) {
  if (major < 8) return fail("flash-attn requires compute capability 8.0 or newer");
  FlashVariant variant;
  variant.key_block = major == 8 && minor > 0 ? 32 : 64;
  variant.shared_bytes = variant.key_block == 32 ? 49152 : 65536;
  // Even means no partly filled block on either side. On 8.6, q_len 4096 with k_len 544 is even
  // (544 = 17 * 32); on 8.0 it is uneven, as 544 leaves 32 over blocks of 64.
  variant.even = shape.q_len % 128 == 0 && shape.k_len % variant.key_block == 0;
  variant.kernel_name = flash_kernel_name(shape.is_bf16, variant.key_block, variant.even);
  return variant;
}

// One group per started block of 128 query rows, per batch entry and per head: q_len 4097, batch 1
// and 24 heads give 33 x 1 x 24.
Dim3 flash_grid(const FlashShape& shape) {
  return {static_cast<std::uint32_t>((shape.q_len + 127) / 128), static_cast<std::uint32_t>(shape.batch),
          static_cast<std::uint32_t>(shape.heads)};
}

// Independent of the key length: batch 1, q_len 4096 and 24 heads need 12,582,912 floats, about 50
// MB.
std::int64_t flash_workspace_elements(const FlashShape& shape) {
  return shape.batch * shape.q_len * shape.heads * 128;
}

// The block starts zeroed, so bytes that no put covers reach the kernel as 0. Nothing here can
// detect an offset that disagrees with the kernel, so offsets and widths may change only together
// with the PTX.
FlashLaunchParams flash_launch_params(const FlashShape& shape, const FlashTensor& q, const FlashTensor& k,
                                      const FlashTensor& v, DeviceAddress output, DeviceAddress workspace,
                                      float scale) {
  FlashLaunchParams bytes{};
  ParamsWriter w(bytes);
  w.put<std::uint64_t>(0, q.address);
  w.put<std::uint64_t>(8, k.address);
  w.put<std::uint64_t>(16, v.address);
  const FlashTensor* inputs[] = {&q, &k, &v};
  // Grouped by dimension, then q, k, v: the sequence stride of k (dim 1, i 1) lands at 24 + 24 + 8
  // = 56, and the last stride at 88 ends where the head counts begin.
  for (std::size_t dim = 0; dim < 3; ++dim)
    for (std::size_t i = 0; i < 3; ++i) w.put<std::int64_t>(24 + dim * 24 + i * 8, inputs[i]->strides[dim]);
  w.put<std::int32_t>(96, static_cast<std::int32_t>(shape.heads));
  w.put<std::int32_t>(100, static_cast<std::int32_t>(shape.kv_heads));
  w.put<std::int32_t>(104, static_cast<std::int32_t>(shape.heads / shape.kv_heads));
  w.put<std::uint64_t>(112, output);
  // Strides of a contiguous output; run_flash_attention wraps the buffer without strides and
  // relies on this. For q [1, 4096, 24, 128] they are 12582912, 3072 and 128.
  w.put<std::int64_t>(128, shape.q_len * shape.heads * shape.head_dim);
  w.put<std::int64_t>(136, shape.heads * shape.head_dim);
  w.put<std::int64_t>(144, shape.head_dim);
  w.put<std::uint64_t>(160, workspace);
  w.put<std::int32_t>(176, static_cast<std::int32_t>(shape.batch));
  w.put<std::int32_t>(180, static_cast<std::int32_t>(shape.q_len));
  w.put<std::int32_t>(184, static_cast<std::int32_t>(shape.k_len));
  w.put<std::int32_t>(192, 128);
  // Both lengths are padded to 128, also where the variant's key block is 32 or 64: k_len 544 is
  // passed as 640.
  w.put<std::int32_t>(196, static_cast<std::int32_t>(round_up(shape.q_len, 128)));
  w.put<std::int32_t>(200, static_cast<std::int32_t>(round_up(shape.k_len, 128)));
  w.put<std::int32_t>(204, 128);
  w.put<float>(216, scale);
  // The constant is 1 / ln 2, which makes this the scale for an exponential in base 2: e^x =
  // 2^(1.4427x).
  w.put<float>(220, scale * static_cast<float>(1.4426950408889634));
  // A pass without dropout: keep probability 1, as a byte 255, its reciprocal
  // and the scale times that reciprocal.
  w.put<float>(372, 1.0f);
  w.put<std::uint8_t>(376, 255);
  w.put<float>(380, 1.0f);
  w.put<float>(384, scale);
  w.put<std::int32_t>(388, shape.left_window);
  w.put<std::int32_t>(392, shape.right_window);
  w.put<std::uint8_t>(408, shape.is_bf16 ? 1 : 0);
  w.put<std::uint8_t>(410, 1);
  w.put<std::int32_t>(412, 1);
  return bytes;
}

Result<FlashOutput> flash_attention_forward_cuda(const FlashAttentionOp& op, CudaDriver& driver,
                                                 std::string_view ptx, const FlashTensor& q, const FlashTensor& k,
                                                 const FlashTensor& v) {
  const FlashShape shape = VELUMI_TRY_VALUE(check_flash_inputs(op, q, k, v));
  const auto output_elements = static_cast<std::size_t>(shape.batch * shape.q_len * shape.heads * shape.head_dim);
  // Both buffers exist before the build limits and the device are checked, so the returns after
  // that rely on DeviceBuffer to free them.
  DeviceBuffer output(driver, VELUMI_TRY_VALUE(driver.allocate(output_elements * kElementBytes, false)));
  DeviceBuffer workspace(driver, VELUMI_TRY_VALUE(driver.allocate(
                                     static_cast<std::size_t>(flash_workspace_elements(shape)) * sizeof(float), true)));
  VELUMI_TRY(check_flash_build_limits(op, shape));
  const int major = VELUMI_TRY_VALUE(driver.device_attribute(kComputeCapabilityMajorAttribute));
  const int minor = VELUMI_TRY_VALUE(driver.device_attribute(kComputeCapabilityMinorAttribute));
  const FlashVariant variant = VELUMI_TRY_VALUE(choose_flash_variant(shape, major, minor));
  const FlashLaunchParams params =
      flash_launch_params(shape, q, k, v, output.address(), workspace.address(), op.scale);
  // Tested late, so that an unsupported input or device is reported as such even in a build
  // without the kernels.
  if (ptx.empty()) return fail("the flash-attention kernel is not in this build");
  const KernelHandle kernel = VELUMI_TRY_VALUE(driver.kernel(kFlashModuleName, ptx, variant.kernel_name));
  // Must precede the launch: CUDA refuses one that asks for more dynamic shared memory than the
  // function's limit, 48 KiB unless raised, and the 64-key variant needs 64 KiB.
  VELUMI_TRY(driver.set_function_attribute(kernel, kMaxDynamicSharedMemoryAttribute,
                                           static_cast<int>(variant.shared_bytes)));
  VELUMI_TRY(driver.launch(kernel, flash_grid(shape), {128, 1, 1}, variant.shared_bytes, params.data()));
  // Only the output is handed on. The workspace is freed on return although the kernel may still
  // be running; this relies on the free being queued behind the launch.
  return FlashOutput{output.release(), q.shape};
}

Result<FlashOutput> run_flash_attention_on(CudaDriver& driver, std::string_view ptx, const FlashTensor& q,
                                           const FlashTensor& k, const FlashTensor& v, float scale, bool causal) {
  FlashAttentionOp op{.scale = scale};
  if (causal) op.right_window = 0;
  return flash_attention_forward_cuda(op, driver, ptx, q, k, v);
}

Result<at::Tensor> run_flash_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, float scale,
                                       bool causal) {
  if (!q.is_cuda()) return fail("no cpu support for flash-attn");
  // The driver follows q's device alone, so k and v have to be on that device too.
  auto driver = VELUMI_TRY_VALUE(flash_attention_driver(q.device().index()));
  const FlashOutput out = VELUMI_TRY_VALUE(
      run_flash_attention_on(*driver, embedded_flash_attention_ptx(), flash_tensor(q), flash_tensor(k),
                             flash_tensor(v), scale, causal));
  return engine_call([&] {
    // The buffer goes back to the device's pool after the work queued on
    // its stream, like the tensor engine's own.
    auto release = [driver](void* data) { (void)driver->free_async(reinterpret_cast<DeviceAddress>(data)); };
    // Without strides the result is contiguous, even if q is not. The deleter's copy of driver
    // keeps the driver alive until the tensor's storage is freed.
    return at::from_blob(reinterpret_cast<void*>(out.address), out.shape, release, q.options());
  });
}

}  // namespace velumi::ml::flux2_klein
