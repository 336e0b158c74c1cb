#include "ml/common/quant/block_dequantize.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/cpu/vector_isa.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velumi::ml {
namespace {

template <class T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));  // blocks are little-endian, as is the host
  return value;
}

float load_half(const std::uint8_t* p) { return half_to_float(load<std::uint16_t>(p)); }

// Q4_0: d (half), 16 bytes of 4-bit quants; low nibbles are elements 0–15,
// high nibbles 16–31, each offset by −8.
void decode_q4_0(const std::uint8_t* src, float* dst, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, src += 18, dst += 32) {
    const float d = load_half(src);
    const std::uint8_t* qs = src + 2;
    for (int j = 0; j < 16; ++j) {
      dst[j] = static_cast<float>((qs[j] & 0x0F) - 8) * d;
      dst[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
    }
  }
}

// Q4_1: d and m (halves), 16 bytes of 4-bit quants: q·d + m.
void decode_q4_1(const std::uint8_t* src, float* dst, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, src += 20, dst += 32) {
    const float d = load_half(src);
    const float m = load_half(src + 2);
    const std::uint8_t* qs = src + 4;
    for (int j = 0; j < 16; ++j) {
      dst[j] = static_cast<float>(qs[j] & 0x0F) * d + m;
      dst[j + 16] = static_cast<float>(qs[j] >> 4) * d + m;
    }
  }
}

// Q5_0: d (half), 32 fifth bits (one 32-bit word), 16 bytes of low nibbles;
// offset by −16.
void decode_q5_0(const std::uint8_t* src, float* dst, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, src += 22, dst += 32) {
    const float d = load_half(src);
    const auto qh = load<std::uint32_t>(src + 2);
    const std::uint8_t* qs = src + 6;
    for (int j = 0; j < 16; ++j) {
      const int high0 = static_cast<int>(((qh >> j) << 4) & 0x10);
      const int high1 = static_cast<int>((qh >> (j + 12)) & 0x10);
      dst[j] = static_cast<float>(((qs[j] & 0x0F) | high0) - 16) * d;
      dst[j + 16] = static_cast<float>(((qs[j] >> 4) | high1) - 16) * d;
    }
  }
}

// Q5_1: d and m (halves), the fifth bits, the low nibbles: q·d + m.
void decode_q5_1(const std::uint8_t* src, float* dst, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, src += 24, dst += 32) {
    const float d = load_half(src);
    const float m = load_half(src + 2);
    const auto qh = load<std::uint32_t>(src + 4);
    const std::uint8_t* qs = src + 8;
    for (int j = 0; j < 16; ++j) {
      const int high0 = static_cast<int>(((qh >> j) << 4) & 0x10);
      const int high1 = static_cast<int>((qh >> (j + 12)) & 0x10);
      dst[j] = static_cast<float>((qs[j] & 0x0F) | high0) * d + m;
      dst[j + 16] = static_cast<float>((qs[j] >> 4) | high1) * d + m;
    }
  }
}

// Q8_0: d (half), 32 signed bytes.
void decode_q8_0(const std::uint8_t* src, float* dst, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, src += 34, dst += 32) {
    const float d = load_half(src);
    for (int j = 0; j < 32; ++j) dst[j] = static_cast<float>(static_cast<std::int8_t>(src[2 + j])) * d;
  }
}

// The 6-bit scale and minimum of sub-block j of a Q4_K or Q5_K super-block,
// packed into 12 bytes.
void scale_min_k4(int j, const std::uint8_t* q, std::uint8_t& scale, std::uint8_t& min) {
  if (j < 4) {
    scale = q[j] & 63;
    min = q[j + 4] & 63;
  } else {
    scale = static_cast<std::uint8_t>((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
    min = static_cast<std::uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

// Scales and minima of sub-blocks `is` and `is + 1`, which share their bytes.
struct SubBlockPair {
  float d1, m1, d2, m2;
};

SubBlockPair sub_block_pair(float d, float dmin, const std::uint8_t* scales, int is) {
  std::uint8_t sc = 0, m = 0;
  scale_min_k4(is, scales, sc, m);
  SubBlockPair pair{d * static_cast<float>(sc), dmin * static_cast<float>(m), 0.0f, 0.0f};
  scale_min_k4(is + 1, scales, sc, m);
  pair.d2 = d * static_cast<float>(sc);
  pair.m2 = dmin * static_cast<float>(m);
  return pair;
}

// Q4_K: d, dmin (halves), 12 bytes of scales and minima for eight
// sub-blocks of 32, then 128 bytes: each 32 bytes hold two sub-blocks (low
// nibbles, then high nibbles).
void decode_q4_k_scalar(const std::uint8_t* src, float* dst, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, src += 144) {
    const float d = load_half(src);
    const float dmin = load_half(src + 2);
    const std::uint8_t* scales = src + 4;
    const std::uint8_t* q = src + 16;
    for (int is = 0; is < 8; is += 2, q += 32) {
      const auto [d1, m1, d2, m2] = sub_block_pair(d, dmin, scales, is);
      for (int l = 0; l < 32; ++l) *dst++ = d1 * static_cast<float>(q[l] & 0x0F) - m1;
      for (int l = 0; l < 32; ++l) *dst++ = d2 * static_cast<float>(q[l] >> 4) - m2;
    }
  }
}

#if defined(__x86_64__)

// 32 quants (one byte each) times d minus m, eight at a time. Without FMA:
// a product and a difference, each rounded, as the scalar form computes.
__attribute__((target("avx2"))) void write_32_quants(__m256i quants, float d, float m, float* dst) {
  const __m256 dv = _mm256_set1_ps(d), mv = _mm256_set1_ps(m);
  const __m128i halves[2] = {_mm256_castsi256_si128(quants), _mm256_extracti128_si256(quants, 1)};
  for (int k = 0; k < 4; ++k) {
    const __m128i eight = (k & 1) != 0 ? _mm_srli_si128(halves[k / 2], 8) : halves[k / 2];
    const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight));
    _mm256_storeu_ps(dst + 8 * k, _mm256_sub_ps(_mm256_mul_ps(dv, q), mv));
  }
}

__attribute__((target("avx2"))) void decode_q4_k_avx2(const std::uint8_t* src, float* dst, std::size_t blocks) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  for (std::size_t b = 0; b < blocks; ++b, src += 144) {
    const float d = load_half(src);
    const float dmin = load_half(src + 2);
    const std::uint8_t* scales = src + 4;
    const std::uint8_t* q = src + 16;
    for (int is = 0; is < 8; is += 2, q += 32, dst += 64) {
      const auto [d1, m1, d2, m2] = sub_block_pair(d, dmin, scales, is);
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
      write_32_quants(_mm256_and_si256(bytes, nibble), d1, m1, dst);
      write_32_quants(_mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble), d2, m2, dst + 32);
    }
  }
}

#endif

// Q4_K is what the generative weights mostly come in: its decoding runs
// before every product, so it has a vector form.
void decode_q4_k(const std::uint8_t* src, float* dst, std::size_t blocks) {
#if defined(__x86_64__)
  static const bool vector = cpu::vector_isa() != cpu::VectorIsa::baseline;
  if (vector) return decode_q4_k_avx2(src, dst, blocks);
#endif
  decode_q4_k_scalar(src, dst, blocks);
}

// Q5_K: as Q4_K with 32 bytes of fifth bits before the nibbles; sub-block
// pair p takes bits 2p and 2p + 1 of each of those bytes.
void decode_q5_k(const std::uint8_t* src, float* dst, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, src += 176) {
    const float d = load_half(src);
    const float dmin = load_half(src + 2);
    const std::uint8_t* scales = src + 4;
    const std::uint8_t* qh = src + 16;
    const std::uint8_t* ql = src + 48;
    std::uint8_t u1 = 1, u2 = 2;
    for (int is = 0; is < 8; is += 2, ql += 32, u1 = static_cast<std::uint8_t>(u1 << 2),
             u2 = static_cast<std::uint8_t>(u2 << 2)) {
      const auto [d1, m1, d2, m2] = sub_block_pair(d, dmin, scales, is);
      for (int l = 0; l < 32; ++l)
        *dst++ = d1 * static_cast<float>((ql[l] & 0x0F) + ((qh[l] & u1) ? 16 : 0)) - m1;
      for (int l = 0; l < 32; ++l)
        *dst++ = d2 * static_cast<float>((ql[l] >> 4) + ((qh[l] & u2) ? 16 : 0)) - m2;
    }
  }
}

// Q6_K: 128 bytes of low nibbles, 64 bytes of high bit pairs, 16 signed
// 8-bit scales (one per 16 elements), then d (half); quants offset by −32.
void decode_q6_k(const std::uint8_t* src, float* dst, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, src += 210) {
    const float d = load_half(src + 208);
    const std::uint8_t* ql = src;
    const std::uint8_t* qh = src + 128;
    const auto* sc = reinterpret_cast<const std::int8_t*>(src + 192);
    for (int half = 0; half < 2; ++half, dst += 128, ql += 64, qh += 32, sc += 8) {
      for (int l = 0; l < 32; ++l) {
        const int is = l / 16;
        const int q1 = ((ql[l] & 0x0F) | (((qh[l] >> 0) & 3) << 4)) - 32;
        const int q2 = ((ql[l + 32] & 0x0F) | (((qh[l] >> 2) & 3) << 4)) - 32;
        const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
        const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
        dst[l] = d * static_cast<float>(sc[is]) * static_cast<float>(q1);
        dst[l + 32] = d * static_cast<float>(sc[is + 2]) * static_cast<float>(q2);
        dst[l + 64] = d * static_cast<float>(sc[is + 4]) * static_cast<float>(q3);
        dst[l + 96] = d * static_cast<float>(sc[is + 6]) * static_cast<float>(q4);
      }
    }
  }
}

constexpr std::array<BlockFormat, 8> kFormats{{
    {2, "Q4_0", 32, 18, decode_q4_0},
    {3, "Q4_1", 32, 20, decode_q4_1},
    {6, "Q5_0", 32, 22, decode_q5_0},
    {7, "Q5_1", 32, 24, decode_q5_1},
    {8, "Q8_0", 32, 34, decode_q8_0},
    {12, "Q4_K", 256, 144, decode_q4_k},
    {13, "Q5_K", 256, 176, decode_q5_k},
    {14, "Q6_K", 256, 210, decode_q6_k},
}};

}  // namespace

std::optional<BlockFormat> block_format(std::uint32_t ggml_type) {
  for (const auto& format : kFormats)
    if (format.ggml_type == ggml_type) return format;
  return std::nullopt;
}

float half_to_float(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1F;
  std::uint32_t mantissa = bits & 0x3FF;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  if (exponent != 0) return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
  if (mantissa == 0) return std::bit_cast<float>(sign);
  // Subnormal half: normalise into a float.
  int shift = 0;
  while ((mantissa & 0x400) == 0) {
    mantissa <<= 1;
    ++shift;
  }
  mantissa &= 0x3FF;
  return std::bit_cast<float>(sign | (static_cast<std::uint32_t>(113 - shift) << 23) | (mantissa << 13));
}

}  // namespace velumi::ml
