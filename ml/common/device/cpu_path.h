#pragma once
// Which vector instructions the CPU kernels of this process run on: oneDNN's
// convolutions (their limit is oneDNN's own ONEDNN_MAX_CPU_ISA), ATen's
// element-wise kernels (ATEN_CPU_CAPABILITY), OpenBLAS's products
// (OPENBLAS_CORETYPE) and our own kernels (`cpu::vector_isa`,
// VELUMI_MAX_CPU_ISA). Networks choose their layouts and kernel forms at
// load from these, so that each runs the form that wins where it runs.

#include <string>

#include "base/cpu/vector_isa.h"

namespace velumi::ml {

// The widest vector instructions oneDNN's convolutions use, read once
// (baseline when oneDNN is not in the process or uses neither AVX2 nor
// AVX-512).
cpu::VectorIsa convolution_vector_isa();

// One line for logs and benchmarks, e.g. "oneDNN avx512, ATen AVX2,
// OpenBLAS Haswell, velumi avx2".
std::string cpu_path_description();

}  // namespace velumi::ml
