// Property: a damaged weight file is refused or read, never a crash. Seeded
// byte mutations of valid safetensors and GGUF images; every tensor of an
// accepted file is fetched in full. (The fuzz target in ml/common/fuzz goes
// further on the safetensors header.)

#include <random>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ml/common/testing/safetensors_writer.h"
#include "ml/common/weights/gguf_file.h"
#include "ml/common/weights/safetensors_file.h"

namespace velumi::ml {
namespace {

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> bytes, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> what(0, 3);
  switch (what(rng)) {
    case 0:  // flip bytes
      for (int i = 0; i < 4; ++i) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
      break;
    case 1:  // truncate
      bytes.resize(rng() % bytes.size());
      break;
    case 2:  // bump one byte of the first 64 (lengths, counts, offsets)
      bytes[rng() % std::min<std::size_t>(64, bytes.size())] += static_cast<std::uint8_t>(1 + rng() % 255);
      break;
    default:  // replace a digit in the header text
      for (std::size_t i = 8; i < bytes.size(); ++i)
        if (bytes[i] >= '0' && bytes[i] <= '9' && rng() % 4 == 0) {
          bytes[i] = static_cast<std::uint8_t>('0' + rng() % 10);
          break;
        }
  }
  return bytes;
}

template <class File>
void fetch_everything(const File& file) {
  for (const auto& name : file.names()) {
    auto t = file.fetch(name, nullptr);
    if (t) (void)t->to(at::kDouble).sum().template item<double>();
  }
}

TEST(WeightFileMutations, DamagedFilesAreRefusedOrReadNeverCrash) {
  auto safetensors = testing::encode_safetensors({testing::tensor_bytes("a.weight", at::randn({3, 4})),
                                                  testing::tensor_bytes("b", at::randn({5}), DType::f16),
                                                  testing::tensor_bytes("c", at::randn({2, 2}), DType::bf16)});
  std::mt19937_64 rng(1234);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    auto file = SafetensorsFile::from_bytes(mutate(safetensors, rng));
    if (!file) continue;
    ++accepted;
    fetch_everything(*file);
  }
  EXPECT_GT(accepted, 0);

  // A small GGUF image: one metadata string, one F32 tensor.
  std::vector<std::uint8_t> gguf;
  auto put = [&](auto v) {
    auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    gguf.insert(gguf.end(), p, p + sizeof v);
  };
  auto put_str = [&](std::string_view s) {
    put(std::uint64_t{s.size()});
    gguf.insert(gguf.end(), s.begin(), s.end());
  };
  put(std::uint32_t{0x46554747u});
  put(std::uint32_t{3});
  put(std::uint64_t{1});
  put(std::uint64_t{1});
  put_str("general.name");
  put(std::uint32_t{8});
  put_str("tiny");
  put_str("w");
  put(std::uint32_t{2});
  put(std::uint64_t{4});
  put(std::uint64_t{2});
  put(std::uint32_t{0});
  put(std::uint64_t{0});
  while (gguf.size() % 32) gguf.push_back(0);
  for (int i = 0; i < 8; ++i) put(static_cast<float>(i));
  ASSERT_TRUE(GgufFile::from_bytes(gguf));
  for (int i = 0; i < 3000; ++i) {
    auto file = GgufFile::from_bytes(mutate(gguf, rng));
    if (file) fetch_everything(*file);
  }
}

}  // namespace
}  // namespace velumi::ml
