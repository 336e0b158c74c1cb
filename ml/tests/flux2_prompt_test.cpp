// The fixed prompt embedding: the bytes the executable carries, and the cache
// that parses them once and shares the result.

#include <cstring>
#include <string>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/testing/safetensors_writer.h"
#include "ml/flux2_klein/embedded_prompt.h"
#include "ml/flux2_klein/precomputed.h"

namespace velumi::ml::flux2_klein {
namespace {

TEST(Flux2Prompt, EmbeddedBytesHaveTheCarriedLayout) {
  std::span<const std::uint8_t> bytes = embedded_prompt_bytes();
  // 8 length bytes, 88 header bytes and 1 × 512 × 7680 × 4 = 15,728,640 data bytes make
  // 15,728,736. This asserts rather than expects because the reads below would run past a shorter
  // buffer.
  ASSERT_EQ(bytes.size(), 15'728'736u);
  std::uint64_t length = 0;
  std::memcpy(&length, bytes.data(), 8);
  EXPECT_EQ(length, 88u);
  const std::string header(reinterpret_cast<const char*>(bytes.data()) + 8, 88);
  // The JSON is 82 characters long and six trailing spaces pad it to 88, so the tensor data begins
  // at byte 96.
  EXPECT_EQ(header, R"({"prompt_embeds":{"dtype":"F32","shape":[1,512,7680],"data_offsets":[0,15728640]}})"
                    "      ");
}

TEST(Flux2Prompt, CacheParsesOnceAndShares) {
  PromptCache cache(ComputeDevice::cpu());
  auto first = cache.get();
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = cache.get();
  ASSERT_TRUE(second);
  // Identity is compared here, not values: a second parse would give equal numbers but another
  // object, and must fail the test.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_TRUE((*first)->embeds.is_same((*second)->embeds));

  const at::Tensor& embeds = (*first)->embeds;
  ASSERT_EQ(embeds.sizes(), (at::IntArrayRef{1, 512, 7680}));
  EXPECT_EQ(embeds.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::all(at::isfinite(embeds)).item<bool>());
  EXPECT_TRUE(at::all(embeds.abs().amax(-1) > 0).item<bool>());  // no row is all zero

  at::Tensor expected_ids = at::zeros({1, 512, 4});
  // Token j gets the position (0, 0, 0, j), so the last column runs from 0 to 511.
  expected_ids.select(2, 3).copy_(at::arange(512, at::kFloat));
  EXPECT_TRUE(at::equal((*first)->ids, expected_ids));
}

TEST(Flux2Prompt, ReplacementFilesFailAndLeaveTheCacheEmpty) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> shape;
    std::string message;
  };
  // Each case breaks one thing: the first keeps the name but halves the token count, the second
  // keeps the shape under another name.
  const std::vector<Case> cases{
      {"prompt_embeds", {1, 256, 7680}, "prompt_embeds shape (1, 256, 7680) does not match expected (1, 512, 7680)"},
      {"embeds", {1, 512, 7680}, "prompt.safetensors is missing prompt_embeds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto bytes = testing::encode_safetensors({testing::tensor_bytes(c.name, at::ones(c.shape))});
    PromptCache cache(ComputeDevice::cpu(), bytes);
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second call parses again and fails alike
      auto result = cache.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.message);
    }
  }
  // The first eight bytes read as a header length of 2^64 - 1, far beyond the 40 bytes present.
  std::vector<std::uint8_t> garbage(40, 0xff);
  PromptCache broken(ComputeDevice::cpu(), garbage);
  EXPECT_FALSE(broken.get());
}

}  // namespace
}  // namespace velumi::ml::flux2_klein
