// The host side of the fused attention kernel against a recording driver:
// refusals in their order, the variant and launch configuration per GPU
// class, and every byte of the parameter block.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/flux2_klein/embedded_flash_ptx.h"
#include "ml/flux2_klein/flash_attention.h"
#include "ml/tests/support/embedded_stand_in_ptx.h"

namespace velumi::ml::flux2_klein {
namespace {

// Hands out increasing addresses and records every call as a line.
class RecordingCudaDriver final : public CudaDriver {
 public:
  // The pair is the compute capability the fake device reports, so (8, 9) stands for a GPU of
  // class 8.9.
  RecordingCudaDriver(int major, int minor) : major_(major), minor_(minor) {}

  // The query is logged before it is answered, which lets a test tell whether the device was asked
  // at all. An attribute other than the major-version one is answered with the minor version.
  Result<int> device_attribute(int attribute) override {
    calls.push_back(fmt::format("attribute {}", attribute));
    return attribute == kComputeCapabilityMajorAttribute ? major_ : minor_;
  }
  // No memory is reserved. The first call returns 0x1000000 and the second 0x2000000 whatever the
  // size, so an address in a log line or parameter block tells which allocation it came from, and
  // it must not be dereferenced.
  Result<DeviceAddress> allocate(std::size_t bytes, bool zeroed) override {
    next_ += 0x1000000;
    calls.push_back(fmt::format("allocate {:#x} {}{}", next_, bytes, zeroed ? " zeroed" : ""));
    ++live;
    return next_;
  }
  Result<void> free_async(DeviceAddress address) override {
    calls.push_back(fmt::format("free {:#x}", address));
    --live;
    return {};
  }
  // The text is copied into a string so that a test can compare it after the call, independently
  // of the caller's view. The handle 7 is arbitrary, since the later calls ignore it.
  Result<KernelHandle> kernel(std::string_view module_name, std::string_view ptx, std::string_view entry) override {
    calls.push_back(fmt::format("kernel {} {}", module_name, entry));
    module_text = std::string(ptx);
    return 7;
  }
  Result<void> set_function_attribute(KernelHandle, int attribute, int value) override {
    calls.push_back(fmt::format("function attribute {} {}", attribute, value));
    return {};
  }
  // Copies as many bytes as `params` holds, so `p` must point to a block at least that large. The
  // copy is what the byte comparisons read once the call has returned.
  Result<void> launch(KernelHandle, Dim3 grid, Dim3 block, std::uint32_t shared_bytes, const void* p) override {
    calls.push_back(fmt::format("launch ({}, {}, {}) ({}, {}, {}) {}", grid[0], grid[1], grid[2], block[0], block[1],
                                block[2], shared_bytes));
    std::memcpy(params.data(), p, params.size());
    return {};
  }
  Result<void> trim_memory_pool() override {
    calls.push_back("trim");
    return {};
  }

  // One line per call, in call order. Tests compare the whole list, so wording and sequence both
  // count.
  std::vector<std::string> calls;
  FlashLaunchParams params{};
  std::string module_text;
  // Allocations minus frees: 0 means nothing is held, and 1 after a successful run is the output
  // buffer.
  int live = 0;

 private:
  int major_, minor_;
  DeviceAddress next_ = 0;
};

// Not empty, so the module lookup passes. The recording driver does not parse the text.
constexpr std::string_view kPtx = "// a stand-in module\n";

// A contiguous [B, L, n, d] input at `address`.
FlashTensor input(c10::ScalarType type, DeviceAddress address, std::int64_t l, std::int64_t n, std::int64_t d,
                  std::int64_t b = 1) {
  // Strides count elements, not bytes, in row-major order. For l = 128, n = 2, d = 128 they are
  // {32768, 256, 128, 1}.
  return {type, address, {b, l, n, d}, {l * n * d, n * d, d, 1}};
}

// Looks for the logged query of the major version, which shows how far a call got: the checks that
// need only the tensors come before it.
bool read_capability(const std::vector<std::string>& calls) {
  return std::find(calls.begin(), calls.end(), "attribute 75") != calls.end();
}

// Several cases break a later rule as well, so the message shows which check runs first. A head
// width of 264, for example, is over the maximum and also not the 128 this build supports, and the
// maximum is what gets reported.
TEST(FlashAttentionHost, RefusalsComeInTheirOrder) {
  const auto bf16 = c10::ScalarType::BFloat16;
  struct Case {
    std::string label;
    FlashTensor q, k, v;
    bool causal = false;
    int major = 8, minor = 9;
    std::string message;
    // Stays false for a refusal decided from the tensors and options alone.
    bool capability_read = false;
  };
  // The strides are those of a tensor stored as [B, L, d, n] and viewed with its last two
  // dimensions swapped: neighbours along d lie 24 elements apart. The kernel's parameters have no
  // stride for the last dimension, so such a view can't be described to it.
  FlashTensor transposed = input(bf16, 0x100, 4608, 24, 128);
  transposed.strides = {14155776, 3072, 1, 24};
  // Both heads are merged into one dimension of 2 × 128 = 256, which leaves three dimensions over
  // the same contiguous elements.
  FlashTensor flat = input(bf16, 0x100, 128, 2, 128);
  flat.shape = {1, 128, 256};
  flat.strides = {32768, 256, 1};
  // Listed in the order of the checks: dtype, rank, last stride, shapes, head width, head counts,
  // the limits of this build, then the device. A k of another length than q is allowed, so the k
  // shape case fails on width 64 against 128, and the v case on its length of 32 against k's 64.
  const std::vector<Case> cases{
      {"f32", input(c10::ScalarType::Float, 0x100, 128, 2, 128), input(c10::ScalarType::Float, 0x200, 128, 2, 128),
       input(c10::ScalarType::Float, 0x300, 128, 2, 128), false, 8, 9, "flash-attn is only supported for f16/bf16 (F32)"},
      {"k of f16", input(bf16, 0x100, 128, 2, 128), input(c10::ScalarType::Half, 0x200, 128, 2, 128),
       input(bf16, 0x300, 128, 2, 128), false, 8, 9, "flash-attn expects k of type BF16, got F16"},
      {"three dims", flat, input(bf16, 0x200, 128, 2, 128), input(bf16, 0x300, 128, 2, 128), false, 8, 9,
       "flash-attn expects q, k and v of 4 dimensions, got 3, 4 and 4"},
      {"stride-24 q", transposed, input(bf16, 0x200, 4608, 24, 128), input(bf16, 0x300, 4608, 24, 128), false, 8, 9,
       "the last dim of q must be contiguous [14155776, 3072, 1, 24]"},
      {"k of other length and width", input(bf16, 0x100, 128, 2, 128), input(bf16, 0x200, 64, 2, 64),
       input(bf16, 0x300, 64, 2, 128), false, 8, 9, "shape mismatch q [1, 128, 2, 128] and k [1, 64, 2, 64]"},
      {"v of other length", input(bf16, 0x100, 128, 2, 128), input(bf16, 0x200, 64, 2, 128),
       input(bf16, 0x300, 32, 2, 128), false, 8, 9, "shape mismatch q [1, 128, 2, 128] and v [1, 32, 2, 128]"},
      {"d 264", input(bf16, 0x100, 128, 2, 264), input(bf16, 0x200, 128, 2, 264), input(bf16, 0x300, 128, 2, 264),
       false, 8, 9, "only supports head dimension at most 256 (got 264)"},
      {"d 100", input(bf16, 0x100, 128, 2, 100), input(bf16, 0x200, 128, 2, 100), input(bf16, 0x300, 128, 2, 100),
       false, 8, 9, "only supports head sizes that are a multiple of 8 (got 100)"},
      {"no k/v heads", input(bf16, 0x100, 128, 2, 128), input(bf16, 0x200, 128, 0, 128),
       input(bf16, 0x300, 128, 0, 128), false, 8, 9, "flash-attn needs at least one k/v head, got 0"},
      {"24 heads over 5", input(bf16, 0x100, 128, 24, 128), input(bf16, 0x200, 128, 5, 128),
       input(bf16, 0x300, 128, 5, 128), false, 8, 9, "number of k/v heads 5 must divide number of heads in query 24"},
      {"d 64", input(bf16, 0x100, 128, 2, 64), input(bf16, 0x200, 128, 2, 64), input(bf16, 0x300, 128, 2, 64), false,
       8, 9, "flash-attn build only supports head dimension 128"},
      {"causal", input(bf16, 0x100, 128, 2, 128), input(bf16, 0x200, 128, 2, 128), input(bf16, 0x300, 128, 2, 128),
       true, 8, 9, "flash-attn build only supports non-causal full attention"},
      {"7.5", input(bf16, 0x100, 128, 2, 128), input(bf16, 0x200, 128, 2, 128), input(bf16, 0x300, 128, 2, 128),
       false, 7, 5, "flash-attn requires compute capability 8.0 or newer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingCudaDriver driver(c.major, c.minor);
    FlashAttentionOp op{.scale = 0.125f};
    // A right window of 0 lets a query see no key after its own position, which is how causal
    // attention is expressed here.
    if (c.causal) op.right_window = 0;
    auto out = flash_attention_forward_cuda(op, driver, kPtx, c.q, c.k, c.v);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.message);
    // Pins the place of the capability check: the 7.5 case has flawless tensors and gets as far as
    // the device, the others stop earlier.
    EXPECT_EQ(read_capability(driver.calls), c.capability_read);
    // A successful launch allocates both buffers before it reads the capability, so for the 7.5
    // case this also checks that they are given back on the error path.
    EXPECT_EQ(driver.live, 0) << "a buffer of the failed call is still held";
  }
  // Without the kernels' module a capable device fails at the lookup.
  RecordingCudaDriver driver(8, 0);
  const FlashTensor q = input(bf16, 0x100, 128, 2, 128);
  auto missing = flash_attention_forward_cuda({.scale = 0.1f}, driver, "", q, q, q);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "the flash-attention kernel is not in this build");
  // The lookup comes after both allocations, so this failure has two buffers to release.
  EXPECT_EQ(driver.live, 0);
}

TEST(FlashAttentionHost, VariantAndLaunchFollowTheGpuClass) {
  struct Case {
    c10::ScalarType type;
    std::int64_t q_len, k_len;
    int major, minor;
    std::string kernel;
    // The query length divided by 128 threads and rounded up: 4600 / 128 = 35.9 gives 36, and 100
    // gives 1.
    std::uint32_t grid_x;
    std::uint32_t shared;
  };
  const std::vector<Case> cases{
      {c10::ScalarType::BFloat16, 4608, 4608, 8, 9, "flash_fwd_hdim128_bf16_block32_even", 36, 49152},
      {c10::ScalarType::BFloat16, 4608, 4608, 8, 6, "flash_fwd_hdim128_bf16_block32_even", 36, 49152},
      {c10::ScalarType::BFloat16, 4608, 4608, 8, 0, "flash_fwd_hdim128_bf16_block64_even", 36, 65536},
      {c10::ScalarType::BFloat16, 4608, 4608, 9, 0, "flash_fwd_hdim128_bf16_block64_even", 36, 65536},
      {c10::ScalarType::BFloat16, 4600, 4600, 8, 9, "flash_fwd_hdim128_bf16_block32_uneven", 36, 49152},
      {c10::ScalarType::BFloat16, 4608, 4640, 8, 9, "flash_fwd_hdim128_bf16_block32_even", 36, 49152},
      {c10::ScalarType::BFloat16, 4608, 4640, 8, 0, "flash_fwd_hdim128_bf16_block64_uneven", 36, 65536},
      {c10::ScalarType::Half, 4608, 4608, 12, 0, "flash_fwd_hdim128_fp16_block64_even", 36, 65536},
      {c10::ScalarType::Half, 100, 100, 8, 7, "flash_fwd_hdim128_fp16_block32_uneven", 1, 49152},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}×{} on {}.{}", c10::toString(c.type), c.q_len, c.k_len, c.major, c.minor));
    RecordingCudaDriver driver(c.major, c.minor);
    const FlashTensor q = input(c.type, 0x100, c.q_len, 24, 128);
    // One tensor serves as both k and v, since those two must agree in length. Only q may differ.
    const FlashTensor kv = input(c.type, 0x200, c.k_len, 24, 128);
    auto out = flash_attention_forward_cuda({.scale = 0.08838835f}, driver, kPtx, q, kv, kv);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->shape, q.shape);
    // The output is the first allocation, and it passes to the caller, which is why no free of it
    // appears in the log.
    EXPECT_EQ(out->address, 0x1000000u);
    // The output takes 2 bytes per element and the zeroed second buffer 4: for 4608 rows, 28311552
    // and 56623104 bytes. The function attribute is set to the same byte count the launch asks
    // for, and has to come first. The second buffer is given up after the launch that uses it.
    const std::vector<std::string> expected{
        fmt::format("allocate 0x1000000 {}", c.q_len * 24 * 128 * 2),
        fmt::format("allocate 0x2000000 {} zeroed", c.q_len * 24 * 128 * 4),
        "attribute 75",
        "attribute 76",
        fmt::format("kernel flash_fwd_hdim128_sm80_driver {}", c.kernel),
        fmt::format("function attribute 8 {}", c.shared),
        fmt::format("launch ({}, 1, 24) (128, 1, 1) {}", c.grid_x, c.shared),
        "free 0x2000000",
    };
    // Compared as a whole, so an extra, dropped or reordered driver call fails too.
    EXPECT_EQ(driver.calls, expected);
    // This byte tells the kernel the element type, and must agree with the bf16 or fp16 in the
    // kernel's name.
    EXPECT_EQ(driver.params[408], c.type == c10::ScalarType::BFloat16 ? 1 : 0);
  }
}

// The parameter block of one launch, built here from the layout table.
TEST(FlashAttentionHost, ParameterBlockMatchesTheLayoutByteForByte) {
  RecordingCudaDriver driver(8, 9);
  // This is 1 / √128, the usual attention scale for a head width of 128.
  const float scale = 0.08838835f;
  // 4600 is not a multiple of 32, 64 or 128, so the real length and the rounded 4608 land in the
  // block as different numbers and a mix-up between those fields shows.
  const FlashTensor q = input(c10::ScalarType::BFloat16, 0x10000, 4600, 24, 128);
  FlashTensor k = input(c10::ScalarType::BFloat16, 0x20000, 4600, 24, 128);
  FlashTensor v = input(c10::ScalarType::BFloat16, 0x30000, 4600, 24, 128);
  // The strides need not describe a sensible layout, because no element is read. They are chosen
  // so that exchanged fields would be noticed.
  k.strides = {1, 6144, 256, 1};  // read in place through any strides but the last
  v.strides = {2, 3, 5, 1};
  auto out = flash_attention_forward_cuda({.scale = scale}, driver, kPtx, q, k, v);
  ASSERT_TRUE(out) << out.error().to_string();

  // The low `width` bytes of `value` go to `offset`, so one integer type can describe addresses,
  // counts, flags and the bits of floats.
  struct Field {
    std::size_t offset, width;
    std::uint64_t value;
  };
  // Takes the bit pattern rather than the numeric value, then widens it so the float fills the low
  // four bytes.
  auto bits = [](float f) { return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(f)); };
  // Offsets 180 and 184 hold the true lengths, 196 and 200 the lengths rounded up to 4608. The
  // scale is stored a second time multiplied by 1.44269504, which is log2(e), so that a power of
  // two can stand in for the exponential. The addresses at 112 and 160 are the first and second
  // allocation.
  const std::vector<Field> layout{
      {0, 8, 0x10000}, {8, 8, 0x20000}, {16, 8, 0x30000},
      {24, 8, 4600 * 3072}, {32, 8, 1}, {40, 8, 2},       // batch strides
      {48, 8, 3072}, {56, 8, 6144}, {64, 8, 3},           // row strides
      {72, 8, 128}, {80, 8, 256}, {88, 8, 5},             // head strides
      {96, 4, 24}, {100, 4, 24}, {104, 4, 1},
      {112, 8, 0x1000000}, {128, 8, 4600 * 24 * 128}, {136, 8, 24 * 128}, {144, 8, 128},
      {160, 8, 0x2000000},
      {176, 4, 1}, {180, 4, 4600}, {184, 4, 4600}, {192, 4, 128}, {196, 4, 4608}, {200, 4, 4608}, {204, 4, 128},
      {216, 4, bits(scale)}, {220, 4, bits(scale * 1.44269504f)},
      {372, 4, bits(1.0f)}, {376, 1, 255}, {380, 4, bits(1.0f)}, {384, 4, bits(scale)},
      {388, 4, 0xFFFFFFFF}, {392, 4, 0xFFFFFFFF},  // no window: −1
      {408, 1, 1}, {409, 1, 0}, {410, 1, 1}, {412, 4, 1},
  };
  // Starts from zeros, so bytes no field covers, such as 108 to 111, must be zero in the launched
  // block as well. Leftover stack contents there would fail the comparison.
  FlashLaunchParams expected{};
  // Copying from the start of `value` takes its low bytes first, which relies on a little-endian
  // host.
  for (const Field& f : layout) std::memcpy(expected.data() + f.offset, &f.value, f.width);
  for (std::size_t i = 0; i < kFlashParamsBytes; ++i) EXPECT_EQ(driver.params[i], expected[i]) << "byte " << i;
}

// A window wider than the key length is no limit and becomes −1. If one side is still limited, the
// unlimited side is set to the key length instead, so −1 appears on both sides or on neither.
TEST(FlashAttentionHost, WindowRule) {
  struct Case {
    std::optional<std::uint64_t> left, right;
    std::int32_t expected_left, expected_right;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, -1, -1},
      {std::nullopt, 0, 300, 0},   // causal: the left window opens to every key
      {10, std::nullopt, 10, 300},
      {400, 5, 300, 5},            // larger than Lk: none, then opened
      {400, 400, -1, -1},
  };
  // The key length is 300, which makes 400 too wide and supplies the 300 in the expected values.
  const FlashTensor q = input(c10::ScalarType::Half, 0x100, 300, 2, 128);
  for (const Case& c : cases) {
    // Calls the input check without a driver. A limited window passes here, although the full
    // forward call refuses a causal one in this build.
    auto shape = check_flash_inputs({.left_window = c.left, .right_window = c.right}, q, q, q);
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->left_window, c.expected_left);
    EXPECT_EQ(shape->right_window, c.expected_right);
  }
}

// A module embedded as the build embeds a supplied one reaches the driver
// whole, under the module's name, ending before the NUL the driver reads up
// to; without one the lookup fails and nothing is left allocated.
TEST(FlashAttentionHost, TheEmbeddedModuleIsLoadedThroughTheDriver) {
  const std::string_view stand_in = testing::embedded_stand_in_ptx();
  ASSERT_TRUE(stand_in.starts_with("//\n// A stand-in for the flash-attention kernels' module"));
  // The view must end with the text's last newline: a counted terminator would become part of the
  // module text.
  ASSERT_TRUE(stand_in.ends_with(".address_size 64\n"));
  // A string view promises no terminator of its own, so the byte just past its end is checked. The
  // embedded array has to provide it.
  EXPECT_EQ(stand_in.data()[stand_in.size()], '\0');

  const auto bf16 = c10::ScalarType::BFloat16;
  // A length of 256 is a multiple of 64, which on class 8.0 selects the even block64 kernel looked
  // for below.
  const FlashTensor q = input(bf16, 0x100, 256, 2, 128), k = input(bf16, 0x200, 256, 2, 128),
                    v = input(bf16, 0x300, 256, 2, 128);
  RecordingCudaDriver driver(8, 0);
  auto out = run_flash_attention_on(driver, stand_in, q, k, v, 0.125f, false);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(driver.module_text, stand_in);
  EXPECT_NE(std::find(driver.calls.begin(), driver.calls.end(),
                      "kernel flash_fwd_hdim128_sm80_driver flash_fwd_hdim128_bf16_block64_even"),
            driver.calls.end());
  EXPECT_EQ(driver.live, 1) << "only the output stays allocated";

  // A fresh driver keeps the earlier run's calls and held output out of this one. The last
  // argument is the causal flag, which leads to the same refusal as a right window of 0.
  RecordingCudaDriver causal_driver(8, 0);
  auto causal = run_flash_attention_on(causal_driver, stand_in, q, k, v, 0.125f, true);
  ASSERT_FALSE(causal);
  EXPECT_EQ(causal.error().to_string(), "flash-attn build only supports non-causal full attention");

  // The library's own module: none unless the build was given one.
  const std::string_view embedded = embedded_flash_attention_ptx();
  RecordingCudaDriver own(8, 0);
  auto result = run_flash_attention_on(own, embedded, q, k, v, 0.125f, false);
  // Both kinds of build pass: one without a module must fail at the lookup and hold nothing, one
  // with a module must hand over the whole text.
  if (embedded.empty()) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "the flash-attention kernel is not in this build");
    EXPECT_EQ(own.live, 0);
  } else {
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(own.module_text, embedded);
    EXPECT_EQ(embedded.data()[embedded.size()], '\0');
  }
}

TEST(FlashAttentionHost, CpuTensorsAreRefused) {
  // Shape, dtype and head width would all be accepted, so the device is what the refusal is about.
  const at::Tensor q = at::zeros({1, 4, 2, 128}, at::kBFloat16);
  auto out = run_flash_attention(q, q, q, 0.1f, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "no cpu support for flash-attn");
}

}  // namespace
}  // namespace velumi::ml::flux2_klein
