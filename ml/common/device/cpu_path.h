#pragma once
// Which vector instructions the CPU kernels of this process run on: oneDNN's
// convolutions (their limit is oneDNN's own ONEDNN_MAX_CPU_ISA), ATen's
// element-wise kernels (ATEN_CPU_CAPABILITY), OpenBLAS's products
// (OPENBLAS_CORETYPE) and our own kernels (`cpu::vector_isa`,
// VELUMI_MAX_CPU_ISA), named in benchmarks so that a capped run says so.

#include <string>

#include "base/cpu/vector_isa.h"

namespace velumi::ml {

// The widest vector instructions oneDNN's convolutions use, read once
// (baseline when they use neither AVX2 nor AVX-512).
cpu::VectorIsa convolution_vector_isa();

// One line for logs and benchmarks, e.g. "oneDNN avx512, ATen AVX2,
// OpenBLAS Haswell, velumi avx2".
std::string cpu_path_description();

}  // namespace velumi::ml
