/*
 * Tests WeightStore from file to tensor: a file is encoded in memory, written to a temporary
 * cache, opened with a target type and device, and read by name. Opening checks the file's
 * structure, while shape checks, type conversion and device placement show up when a tensor is
 * fetched. Errors are compared by their text, so rewording a message in the library means changing
 * it here as well.
 */
#include "ml/common/weights/weight_store.h"

#include <filesystem>
#include <fstream>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/testing/synthetic_weights.h"
#include "ml/common/device/torch_device.h"
#include "ml/common/weights/safetensors_file.h"

namespace velumi::ml {
namespace {

using testing::TensorBytes;

// Gives each test its own temporary cache, so files with the same name in different tests don't
// meet.
class WeightStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cache = testing::TempHfCache::create();
    ASSERT_TRUE(cache) << cache.error().to_string();
    cache_.emplace(std::move(*cache));
  }

  std::filesystem::path write(std::string_view file, const std::vector<TensorBytes>& tensors) {
    auto path = cache_->add_file("velumi/tests", file, testing::encode_safetensors(tensors));
    EXPECT_TRUE(path) << path.error().to_string();
    return *path;
  }

  // Empty until SetUp fills it. A failed ASSERT in SetUp makes gtest skip the test body, so the
  // tests use it without a check.
  std::optional<testing::TempHfCache> cache_;
};

TEST_F(WeightStoreTest, FetchesByPrefixWithShapeChecks) {
  at::Tensor kernel = at::arange(24, at::kFloat).reshape({2, 3, 2, 2});
  auto path = write("model.safetensors", {testing::tensor_bytes("model.0.conv.weight", kernel),
                                          testing::tensor_bytes("model.0.bn.bias", at::ones({2}))});
  auto store = WeightStore::open_safetensors(path, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store) << store.error().to_string();

  // pp and at both extend the prefix with a dot, and a part may itself contain dots: "model.0" and
  // then "conv" give "model.0.conv".
  WeightStore conv = store->pp("model.0").at("conv");
  EXPECT_EQ(conv.prefix(), "model.0.conv");
  EXPECT_EQ(conv.full_name("weight"), "model.0.conv.weight");
  EXPECT_TRUE(conv.contains("weight"));
  EXPECT_FALSE(conv.contains("bias"));

  auto weight = conv.get("weight", {2, 3, 2, 2});
  ASSERT_TRUE(weight) << weight.error().to_string();
  EXPECT_TRUE(at::equal(*weight, kernel));

  // The name exists but its shape differs. The error must give the full name, not the relative
  // "weight", and the stored shape after "got".
  auto wrong = conv.get("weight", {2, 3, 3, 3});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(),
            "shape mismatch for tensor `model.0.conv.weight`: expected [2, 3, 3, 3], got [2, 3, 2, 2]");

  auto missing = conv.get("bias", {2});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "cannot find tensor `model.0.conv.bias`");

  // get_unchecked takes whatever shape is stored, so the caller has to look at the sizes itself.
  auto unchecked = store->at("model.0").at("bn").get_unchecked("bias");
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->sizes().vec(), (std::vector<std::int64_t>{2}));
}

TEST_F(WeightStoreTest, ConvertsBetweenF32F16AndBf16) {
  // Values exact in F16 and BF16 survive every round trip; 10000 in BF16 is 9984.
  at::Tensor exact = at::tensor({0.0f, 1.0f, -2.5f, 0.125f, 256.0f, -0.0078125f});
  struct Case {
    DType stored;
    DType loaded;
  };
  // These are the six ordered pairs of different types among F32, F16 and BF16.
  for (Case c : {Case{DType::f32, DType::f16}, Case{DType::f32, DType::bf16}, Case{DType::f16, DType::f32},
                 Case{DType::bf16, DType::f32}, Case{DType::f16, DType::bf16}, Case{DType::bf16, DType::f16}}) {
    auto path = write("exact.safetensors", {testing::tensor_bytes("x", exact, c.stored)});
    auto store = WeightStore::open_safetensors(path, c.loaded, ComputeDevice::cpu());
    ASSERT_TRUE(store);
    auto x = store->get("x", {6});
    ASSERT_TRUE(x) << x.error().to_string();
    EXPECT_EQ(x->scalar_type(), *to_scalar_type(c.loaded));
    EXPECT_TRUE(at::equal(x->to(at::kFloat), exact)) << dtype_name(c.stored) << "->" << dtype_name(c.loaded);
  }

  auto path = write("rounding.safetensors", {testing::tensor_bytes("x", at::tensor({10000.0f, 1.0f / 3.0f}))});
  auto bf16 = WeightStore::open_safetensors(path, DType::bf16, ComputeDevice::cpu())->get("x", {2});
  ASSERT_TRUE(bf16);
  EXPECT_EQ(bf16->scalar_type(), at::kBFloat16);
  // BF16 keeps 8 significant bits, so values from 8192 to 16384 are 64 apart: 10000 / 64 = 156.25
  // rounds to 156, and 156 * 64 = 9984.
  EXPECT_EQ(bf16->to(at::kFloat)[0].item<float>(), 9984.0f);
  // Between 0.25 and 0.5 the step is 1/512: 512 / 3 is about 170.67, which rounds to 171, and 171
  // / 512 = 0.333984375. Cutting off the low bits would give 170 / 512 and fail here.
  EXPECT_EQ(bf16->to(at::kFloat)[1].item<float>(), 0.333984375f);
  auto f16 = WeightStore::open_safetensors(path, DType::f16, ComputeDevice::cpu())->get("x", {2});
  // F16 keeps 11 significant bits, a step of 8 at this size, and 10000 = 1250 * 8 is exact.
  EXPECT_EQ(f16->to(at::kFloat)[0].item<float>(), 10000.0f);
}

TEST_F(WeightStoreTest, F32OnTheCpuIsAViewOfTheMappedFile) {
  auto path = write("view.safetensors", {testing::tensor_bytes("x", at::arange(8, at::kFloat))});
  auto store = WeightStore::open_safetensors(path, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store);
  auto a = store->get("x", {8});
  auto b = store->get("x", {8});
  ASSERT_TRUE(a && b);
  // Equal addresses show that no copy is made when stored and loaded type agree on the CPU. The
  // two tensors share memory, so the add_ below changes b as well.
  EXPECT_EQ(a->data_ptr(), b->data_ptr());
  // Writing into a tensor never writes into the file.
  a->add_(1);
  // Only a fresh open shows what the file holds now. The store here is a temporary that is gone by
  // the next line, so the tensor itself must keep its data alive.
  auto reopened = WeightStore::open_safetensors(path, DType::f32, ComputeDevice::cpu())->get("x", {8});
  EXPECT_TRUE(at::equal(*reopened, at::arange(8, at::kFloat)));
}

TEST_F(WeightStoreTest, SimulatedCudaKeepsTensorsOnTheCpu) {
  auto path = write("cuda.safetensors", {testing::tensor_bytes("x", at::ones({3}))});
  auto store = WeightStore::open_safetensors(path, DType::bf16, ComputeDevice::simulated_cuda());
  ASSERT_TRUE(store);
  // The device reports itself as CUDA while the tensors stay in CPU memory, so code that branches
  // on CUDA can run without a GPU.
  EXPECT_TRUE(store->device().is_cuda());
  auto x = store->get("x", {3});
  ASSERT_TRUE(x);
  EXPECT_TRUE(x->device().is_cpu());
  EXPECT_EQ(x->scalar_type(), at::kBFloat16);
}

TEST_F(WeightStoreTest, RealCudaOnThisBuildIsAnErrorNotACrash) {
  auto path = write("cuda.safetensors", {testing::tensor_bytes("x", at::ones({3}))});
  auto store = WeightStore::open_safetensors(path, DType::f32, ComputeDevice::cuda(0));
  // Opening succeeds even without CUDA, because a tensor is placed on the device only when it is
  // fetched.
  ASSERT_TRUE(store);
  // This has to come before the fetch, which is expected to fail only where the tensor engine
  // lacks CUDA.
  if (at::hasCUDA()) GTEST_SKIP() << "this tensor engine has CUDA";
  auto x = store->get("x", {3});
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().message(), "failed to place tensor `x` on cuda:0 as F32");
}

TEST_F(WeightStoreTest, RefusesDamagedFilesAtOpen) {
  auto good = testing::encode_safetensors({testing::tensor_bytes("a", at::ones({4})),
                                           testing::tensor_bytes("b", at::ones({4}))});
  // Each tensor takes 4 * 4 = 16 bytes, so dropping the last byte leaves 31 of 32. Tensor a at [0,
  // 16] is still whole, but b at [16, 32] is not, and the file must be refused at open, before b
  // is asked for.
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 1);
  auto path = cache_->cache_dir() / "truncated.safetensors";
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened for reading.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(truncated.data()),
                                              static_cast<std::streamsize>(truncated.size()));
  auto opened = WeightStore::open_safetensors(path, DType::f32, ComputeDevice::cpu());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(),
            fmt::format("failed to open safetensors `{}`: tensor `b` has data offsets [16, 32] past the end of the "
                        "data (31 bytes)",
                        path.string()));

  // An empty buffer lacks even the 8-byte header length with which a safetensors file starts.
  auto empty = SafetensorsFile::from_bytes({});
  ASSERT_FALSE(empty);
  auto missing = WeightStore::open_safetensors(cache_->cache_dir() / "absent.safetensors", DType::f32,
                                               ComputeDevice::cpu());
  ASSERT_FALSE(missing);
  // Only the system's own wording is searched for, as the full message may vary with the temporary
  // path.
  EXPECT_NE(missing.error().to_string().find("No such file"), std::string::npos);
}

TEST_F(WeightStoreTest, UnalignedDataIsCopiedNotMisread) {
  // A one-byte tensor first puts the F32 data at an odd offset.
  std::vector<TensorBytes> tensors = {testing::tensor_bytes("pad", at::ones({1}, at::kByte), DType::u8),
                                      testing::tensor_bytes("x", at::arange(5, at::kFloat))};
  auto file = SafetensorsFile::from_bytes(testing::encode_safetensors(tensors));
  ASSERT_TRUE(file) << file.error().to_string();
  Shape shape{5};
  auto x = file->fetch("x", &shape);
  ASSERT_TRUE(x);
  // An F32 read needs a 4-byte aligned address, so data at an odd offset can't be a view into the
  // file as in the mapped case.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(x->data_ptr()) % 4, 0u);
  EXPECT_TRUE(at::equal(*x, at::arange(5, at::kFloat)));
}

TEST_F(WeightStoreTest, SeveralFilesReadAsOne) {
  auto first = write("model-00001.safetensors", {testing::tensor_bytes("a", at::ones({2}))});
  auto second = write("model-00002.safetensors", {testing::tensor_bytes("b", at::zeros({3}))});
  // The two files hold different tensors, like the parts of a split model, and a caller doesn't
  // need to know which file has which name.
  auto store = WeightStore::open_safetensors(std::vector{first, second}, DType::f32, ComputeDevice::cpu());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->get("a", {2}));
  EXPECT_TRUE(store->get("b", {3}));
  EXPECT_EQ(store->backend().names(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace velumi::ml
