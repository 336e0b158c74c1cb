#include "base/json/plain_bytes.h"

#include "base/cpu/vector_isa.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velumi::json {
namespace {

// Which bytes stop a run: those of `string_stop`, or of
// `plain_prefix_length` (which also stops at bytes from 0x80 up).
enum class Stops : bool { string_content, plain_ascii };

bool stops_at(unsigned char c, Stops stops) {
  return c == '"' || c == '\\' || c < 0x20 || (stops == Stops::plain_ascii && c >= 0x80);
}

#if defined(__x86_64__)

// Each returns where it stopped looking: at a stop, or short of the end by
// less than its block; the caller's byte loop takes it from there.

__attribute__((target("avx512bw"))) std::size_t scan_avx512(const char* p, std::size_t n, Stops stops) {
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i space = _mm512_set1_epi8(0x20);
  std::size_t at = 0;
  for (; n - at >= 128; at += 128) {
    const __m512i a = _mm512_loadu_si512(p + at);
    const __m512i b = _mm512_loadu_si512(p + at + 64);
    // Signed, bytes from 0x80 up are below 0x20 too.
    const __mmask64 low_a = stops == Stops::plain_ascii ? _mm512_cmplt_epi8_mask(a, space) : _mm512_cmplt_epu8_mask(a, space);
    const __mmask64 low_b = stops == Stops::plain_ascii ? _mm512_cmplt_epi8_mask(b, space) : _mm512_cmplt_epu8_mask(b, space);
    const __mmask64 hit = low_a | low_b | _mm512_cmpeq_epi8_mask(a, quote) | _mm512_cmpeq_epi8_mask(b, quote) |
                          _mm512_cmpeq_epi8_mask(a, backslash) | _mm512_cmpeq_epi8_mask(b, backslash);
    if (hit != 0) break;
  }
  return at;
}

__attribute__((target("avx2"))) std::size_t scan_avx2(const char* p, std::size_t n, Stops stops) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i control = _mm256_set1_epi8(0x1F);
  const __m256i space = _mm256_set1_epi8(0x20);
  std::size_t at = 0;
  for (; n - at >= 64; at += 64) {
    __m256i hit = _mm256_setzero_si256();
    for (int k = 0; k < 2; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + 32 * k));
      // Signed, bytes from 0x80 up are below 0x20 too; unsigned, a byte
      // below 0x20 is its own minimum with 0x1F.
      const __m256i low = stops == Stops::plain_ascii ? _mm256_cmpgt_epi8(space, v)
                                                      : _mm256_cmpeq_epi8(_mm256_min_epu8(v, control), v);
      hit = _mm256_or_si256(hit, _mm256_or_si256(low, _mm256_or_si256(_mm256_cmpeq_epi8(v, quote),
                                                                      _mm256_cmpeq_epi8(v, backslash))));
    }
    if (!_mm256_testz_si256(hit, hit)) break;
  }
  return at;
}

// Without either, the caller's byte loop looks at every byte.
std::size_t scan_none(const char*, std::size_t, Stops) { return 0; }

using Scan = std::size_t (*)(const char*, std::size_t, Stops);

Scan widest_scan() {
  switch (cpu::vector_isa()) {
    case cpu::VectorIsa::avx512:
      return scan_avx512;
    case cpu::VectorIsa::avx2:
      return scan_avx2;
    case cpu::VectorIsa::baseline:
      break;
  }
  return scan_none;
}

#endif

std::size_t first_stop(std::string_view text, Stops stops) {
  std::size_t at = 0;
#if defined(__x86_64__)
  static const Scan scan = widest_scan();
  at = scan(text.data(), text.size(), stops);
#endif
  for (; at < text.size(); ++at)
    if (stops_at(static_cast<unsigned char>(text[at]), stops)) return at;
  return at;
}

}  // namespace

std::size_t string_stop(std::string_view text) { return first_stop(text, Stops::string_content); }

std::size_t plain_prefix_length(std::string_view text) { return first_stop(text, Stops::plain_ascii); }

}  // namespace velumi::json
