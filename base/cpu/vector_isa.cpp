/*
 * Settles which kernels the process uses by asking the processor for its level and lowering it to
 * the one named in the environment. Names are matched without regard to case. The result is
 * computed once and shared by later callers.
 */
#include "base/cpu/vector_isa.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/text/ascii.h"

namespace velumi::cpu {
namespace {

std::optional<VectorIsa> named_level(std::string_view limit) {
  const auto is = [&](std::string_view name) { return text::ascii_iequals(limit, name); };
  // oneDNN's levels from "AVX512_CORE" up all have what our AVX-512 kernels use.
  if (text::ascii_iequals(limit.substr(0, 6), "avx512")) return VectorIsa::avx512;
  if (is("avx2") || is("avx2_vnni")) return VectorIsa::avx2;
  if (is("baseline") || is("default") || is("avx") || is("sse41")) return VectorIsa::baseline;
  return std::nullopt;
}

}  // namespace

VectorIsa offered_vector_isa() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  // All four extensions must be present; a processor with only some of them falls through to the
  // AVX2 test.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl"))
    return VectorIsa::avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return VectorIsa::avx2;
#endif
  return VectorIsa::baseline;
}

// The enumerators rise with capability, so the smaller is the cap: offered avx2 with limit
// "AVX512_CORE" stays avx2, and a limit never raises the level.
VectorIsa capped_vector_isa(VectorIsa offered, std::string_view limit) {
  const std::optional<VectorIsa> level = named_level(limit);
  return level ? std::min(offered, *level) : offered;
}

VectorIsa vector_isa() {
  // Initialised once, even when threads race here; later changes to the environment have no
  // effect.
  static const VectorIsa isa = [] {
    const char* limit = std::getenv("VELUMI_MAX_CPU_ISA");
    return capped_vector_isa(offered_vector_isa(), limit ? limit : "");
  }();
  return isa;
}

std::string_view vector_isa_name(VectorIsa isa) {
  switch (isa) {
    case VectorIsa::avx512:
      return "avx512";
    case VectorIsa::avx2:
      return "avx2";
    case VectorIsa::baseline:
      break;
  }
  return "baseline";
}

}  // namespace velumi::cpu
