/*
 * Sets two bits in the SSE control register and reads them back for the query.
 */
#include "base/cpu/denormals.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velumi::cpu {
namespace {

#if defined(__x86_64__)
constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x0040;
constexpr unsigned kBoth = kFlushToZero | kDenormalsAreZero;
#endif

}  // namespace

void flush_denormals_to_zero() {
#if defined(__x86_64__)
  // The OR keeps the register's other bits, such as the rounding mode and exception masks.
  _mm_setcsr(_mm_getcsr() | kBoth);
#endif
}

bool denormals_flushed() {
#if defined(__x86_64__)
  return (_mm_getcsr() & kBoth) == kBoth;
#else
  return false;
#endif
}

}  // namespace velumi::cpu
