#include "base/cpu/denormals.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velumi::cpu {
namespace {

// Restores the thread's floating-point control word, so that the mode does
// not leak into the other tests of this process.
class SavedFloatMode {
 public:
#if defined(__x86_64__)
  SavedFloatMode() : saved_(_mm_getcsr()) {}
  ~SavedFloatMode() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#endif
};

// Through a volatile local, so the compiler cannot fold the arithmetic away.
float halved(float x) {
  volatile float v = x;
  return v / 2.0f;
}
float doubled(float x) {
  volatile float v = x;
  return v * 2.0f;
}

TEST(FlushDenormals, TinyResultsAndInputsBecomeZeroHereAndInThreadsStartedAfter) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "x86-64 only";
#endif
  const SavedFloatMode saved;
  EXPECT_GT(halved(FLT_MIN), 0.0f) << "denormals are kept by default";
  flush_denormals_to_zero();
  EXPECT_TRUE(denormals_flushed());
  EXPECT_EQ(halved(FLT_MIN), 0.0f);
  // A denormal that arrives from memory counts as zero too.
  const volatile float stored = FLT_MIN / 4.0f;
  EXPECT_EQ(doubled(stored), 0.0f);
  bool flushed_there = false;
  float there = 1.0f;
  std::thread([&] {
    flushed_there = denormals_flushed();
    there = halved(FLT_MIN);
  }).join();
  EXPECT_TRUE(flushed_there);
  EXPECT_EQ(there, 0.0f);
}

}  // namespace
}  // namespace velumi::cpu
