/*
 * Checks how a limit given by name lowers the vector level: a table drives the capping function,
 * then the process's level is compared with that function fed from the real environment.
 */
#include "base/cpu/vector_isa.h"

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>

namespace velumi::cpu {
namespace {

// Case is ignored, a name between two levels falls to the lower one (`avx2_vnni` gives avx2, `avx`
// gives baseline), and an unknown name such as `avx20` sets no limit.
TEST(VectorIsaCap, ALimitNeverRaisesTheProcessorsLevel) {
  using enum VectorIsa;
  // {offered, VELUMI_MAX_CPU_ISA, expected}
  const std::tuple<VectorIsa, std::string_view, VectorIsa> cases[] = {
      {avx512, "", avx512},           {avx512, "avx2", avx2},
      {avx512, "AVX2", avx2},         {avx512, "avx2_vnni", avx2},
      {avx512, "AVX512_CORE", avx512}, {avx512, "Baseline", baseline},
      {avx512, "sse41", baseline},    {avx512, "avx", baseline},
      {avx2, "avx512", avx2},         {baseline, "avx2", baseline},
      {avx512, "fast", avx512},       {avx512, "avx20", avx512},
      {avx512, "default", baseline},
  };
  for (const auto& [offered, limit, expected] : cases)
    EXPECT_EQ(capped_vector_isa(offered, limit), expected) << vector_isa_name(offered) << " limited by \"" << limit << '"';
}

TEST(VectorIsaCap, TheProcessLevelIsTheOfferedOneCappedByTheEnvironment) {
  const char* limit = std::getenv("VELUMI_MAX_CPU_ISA");
  EXPECT_EQ(vector_isa(), capped_vector_isa(offered_vector_isa(), limit ? limit : ""));
  EXPECT_EQ(vector_isa(), vector_isa());
}

}  // namespace
}  // namespace velumi::cpu
