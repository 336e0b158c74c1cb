#pragma once
// The widest vector instructions our own kernels may use, read once per
// process: what the processor offers, capped by the environment variable
// VELUMI_MAX_CPU_ISA ("avx2", "avx512" or "baseline", any case; oneDNN's
// names "AVX512_…", "AVX2_VNNI", "AVX" and "SSE41" and ATen's "default"
// are understood too), so that a machine with
// AVX-512 can run the AVX2 kernels as an AVX2-only processor would.
// A value that names no level leaves the processor's own.

#include <string_view>

namespace velumi::cpu {

enum class VectorIsa {
  baseline,  // the x86-64 baseline (SSE2) or another architecture
  avx2,      // AVX2 with FMA
  avx512,    // AVX-512 F, BW, DQ and VL
};

// What the processor offers, without any cap.
VectorIsa offered_vector_isa();

// `offered` limited by a VELUMI_MAX_CPU_ISA value (empty: no limit).
VectorIsa capped_vector_isa(VectorIsa offered, std::string_view limit);

// `offered_vector_isa()` capped by the environment, read on the first call.
VectorIsa vector_isa();

std::string_view vector_isa_name(VectorIsa isa);

}  // namespace velumi::cpu
