#include "base/image/weighted_rows.h"

#include <algorithm>

#include "base/cpu/vector_isa.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velumi::image {
namespace {

// dst[i] += w · src[i] for n values: sixteen at a time in a loop of fixed
// count, which the compiler's cheap vectoriser at -O2 turns into vector code
// (a loop of unknown count it leaves scalar), then the rest one by one.
void add_weighted_bytes(float* __restrict dst, const std::uint8_t* __restrict src, float w, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (std::size_t j = 0; j < 16; ++j) dst[i + j] += w * static_cast<float>(src[i + j]);
  for (; i < n; ++i) dst[i] += w * static_cast<float>(src[i]);
}

void sum_rows_baseline(float* dst, const std::uint8_t* first, std::size_t stride, const float* weights,
                       std::size_t taps, std::size_t n, std::size_t) {
  std::fill_n(dst, n, 0.0f);
  for (std::size_t k = 0; k < taps; ++k) add_weighted_bytes(dst, first + k * stride, weights[k], n);
}

#if defined(__x86_64__)

// Eight bytes as eight floats.
__attribute__((target("avx2"))) inline __m256 widen_8(const std::uint8_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Thirty-two values at a time summed over all taps in registers: the sums
// never go back to memory between taps, where the baseline loop reads and
// writes the whole row once per tap. Multiply and add stay two instructions
// (AVX2 alone, no FMA, so the compiler cannot fuse them): a fused
// multiply-add would round once and give other floats than the baseline.
// The rows after the taps are fetched into the cache on the way, a line of
// each per 64 values: the hardware's prefetcher follows a row only once it
// has missed on it, and a large image comes from memory.
__attribute__((target("avx2"))) void sum_rows_avx2(float* dst, const std::uint8_t* first, std::size_t stride,
                                                   const float* weights, std::size_t taps, std::size_t n,
                                                   std::size_t rows_ahead) {
  const std::uint8_t* ahead = first + taps * stride;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    if (i % 64 == 0)
      for (std::size_t r = 0; r < rows_ahead; ++r)
        _mm_prefetch(reinterpret_cast<const char*>(ahead + r * stride + i), _MM_HINT_T0);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    const std::uint8_t* src = first + i;
    for (std::size_t k = 0; k < taps; ++k, src += stride) {
      const __m256 w = _mm256_set1_ps(weights[k]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, widen_8(src)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, widen_8(src + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(w, widen_8(src + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(w, widen_8(src + 24)));
    }
    _mm256_storeu_ps(dst + i, a0);
    _mm256_storeu_ps(dst + i + 8, a1);
    _mm256_storeu_ps(dst + i + 16, a2);
    _mm256_storeu_ps(dst + i + 24, a3);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 a = _mm256_setzero_ps();
    const std::uint8_t* src = first + i;
    for (std::size_t k = 0; k < taps; ++k, src += stride)
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_set1_ps(weights[k]), widen_8(src)));
    _mm256_storeu_ps(dst + i, a);
  }
  for (; i < n; ++i) {
    float a = 0.0f;
    const std::uint8_t* src = first + i;
    for (std::size_t k = 0; k < taps; ++k, src += stride) a += weights[k] * static_cast<float>(*src);
    dst[i] = a;
  }
}

#endif

using SumRows = void (*)(float*, const std::uint8_t*, std::size_t, const float*, std::size_t, std::size_t,
                         std::size_t);

SumRows sum_rows_for(cpu::VectorIsa isa) {
#if defined(__x86_64__)
  if (isa != cpu::VectorIsa::baseline && cpu::offered_vector_isa() != cpu::VectorIsa::baseline) return sum_rows_avx2;
#endif
  return sum_rows_baseline;
}

}  // namespace

void sum_weighted_byte_rows(float* dst, const std::uint8_t* first, std::size_t stride, const float* weights,
                            std::size_t taps, std::size_t n, std::size_t rows_ahead) {
  static const SumRows sum_rows = sum_rows_for(cpu::vector_isa());
  sum_rows(dst, first, stride, weights, taps, n, rows_ahead);
}

void sum_weighted_byte_rows_on(cpu::VectorIsa isa, float* dst, const std::uint8_t* first, std::size_t stride,
                               const float* weights, std::size_t taps, std::size_t n, std::size_t rows_ahead) {
  sum_rows_for(isa)(dst, first, stride, weights, taps, n, rows_ahead);
}

}  // namespace velumi::image
