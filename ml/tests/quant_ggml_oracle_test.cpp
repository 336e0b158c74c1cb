// Our block decoders bit for bit against ggml's own: rows quantised by the
// shipped llama.cpp library (`ggml_quantize_chunk`) decoded by its
// `to_float` and by ours. Skips without the pinned package's headers or
// library.

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/tests/missing_environment.h"
#include "ml/common/quant/block_dequantize.h"
#include "runtime/llama/llama_package.h"

#ifdef VELUMI_LLAMA_HEADERS_COMMIT
#include "ggml.h"
#endif

namespace velumi::ml {
namespace {

#ifdef VELUMI_LLAMA_HEADERS_COMMIT

// Quantises one seeded float matrix with ggml's own code, decodes the bytes with both ggml and
// block_format's decoder, and compares the results bit by bit. ggml_base loads the library and
// looks up both functions on first use, and the test skips if either pointer is null. The pointer
// types come from the package's header while the addresses come from the library at run time.
// Without the header, a test of the same name takes its place and only skips.
struct GgmlBase {
  void* handle = nullptr;
  decltype(&ggml_quantize_chunk) quantize_chunk = nullptr;
  decltype(&ggml_get_type_traits) type_traits = nullptr;
};

const GgmlBase& ggml_base() {
  // The static is initialised once and the handle is never closed, so the function pointers stay
  // valid for the rest of the process. If loading fails, both remain null.
  static const GgmlBase base = [] {
    GgmlBase b;
    const auto path = runtime::llama::default_sources().npm_libraries / "libggml-base.so";
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
    // the library's symbols from being used to resolve those of others.
    b.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (b.handle) {
      b.quantize_chunk = reinterpret_cast<decltype(b.quantize_chunk)>(::dlsym(b.handle, "ggml_quantize_chunk"));
      b.type_traits = reinterpret_cast<decltype(b.type_traits)>(::dlsym(b.handle, "ggml_get_type_traits"));
    }
    return b;
  }();
  return base;
}

TEST(QuantGgmlOracle, DecodersMatchGgmlBitForBit) {
  const GgmlBase& ggml = ggml_base();
  if (!ggml.quantize_chunk || !ggml.type_traits)
    VELUMI_SKIP_MISSING_ENVIRONMENT() << "the llama.cpp package's libggml-base is not installed";

  // 512 is a multiple of both block sizes, 32 and 256, so each row is a whole number of blocks.
  constexpr std::int64_t kRows = 6, kPerRow = 512;
  std::mt19937 random(45);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> source(kRows * kPerRow);
  // As 97 % 32 is 1, each outlier lands one place further along its 32-element block than the one
  // before. Row 3 covers elements 1536 to 2047.
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = normal(random) * (i % 97 == 0 ? 8.0f : 1.0f) + (i / kPerRow == 3 ? 2.5f : 0.0f);  // outliers, an offset row

  const std::vector<std::pair<ggml_type, std::uint32_t>> types{
      {GGML_TYPE_Q4_0, 2}, {GGML_TYPE_Q4_1, 3}, {GGML_TYPE_Q5_0, 6}, {GGML_TYPE_Q5_1, 7},
      {GGML_TYPE_Q8_0, 8}, {GGML_TYPE_Q4_K, 12}, {GGML_TYPE_Q5_K, 13}, {GGML_TYPE_Q6_K, 14},
  };
  for (const auto& [type, id] : types) {
    ASSERT_EQ(static_cast<std::uint32_t>(type), id);
    auto format = block_format(id);
    ASSERT_TRUE(format);
    SCOPED_TRACE(std::string(format->name));
    const ggml_type_traits* traits = ggml.type_traits(type);
    // Equal block sizes are needed before going on: the buffer is sized from our format, but ggml
    // writes and reads it by its own.
    ASSERT_EQ(static_cast<std::size_t>(traits->blck_size), format->block_elements);
    ASSERT_EQ(traits->type_size, format->block_bytes);

    const std::size_t blocks = kRows * kPerRow / format->block_elements;
    std::vector<std::uint8_t> quantised(blocks * format->block_bytes);
    // The arguments after the buffers are the start element, the row count, the row length and no
    // importance matrix; the return value is the number of bytes written.
    ASSERT_EQ(ggml.quantize_chunk(type, source.data(), quantised.data(), 0, kRows, kPerRow, nullptr), quantised.size());
    std::vector<float> theirs(source.size()), ours(source.size());
    // ggml counts elements here, whereas our decoder below counts blocks.
    traits->to_float(quantised.data(), theirs.data(), static_cast<std::int64_t>(source.size()));
    format->decode(quantised.data(), ours.data(), blocks);
    for (std::size_t i = 0; i < source.size(); ++i) {
      // Comparing the bits tells -0.0 from 0.0, which a float comparison would not.
      std::uint32_t a = 0, b = 0;
      std::memcpy(&a, &theirs[i], 4);
      std::memcpy(&b, &ours[i], 4);
      ASSERT_EQ(a, b) << "element " << i << ": ggml " << theirs[i] << ", ours " << ours[i];
    }
  }
}

#else

TEST(QuantGgmlOracle, DecodersMatchGgmlBitForBit) {
  VELUMI_SKIP_MISSING_ENVIRONMENT() << "built without the llama.cpp package's headers";
}

#endif

}  // namespace
}  // namespace velumi::ml
