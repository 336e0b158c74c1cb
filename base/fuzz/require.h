#pragma once
// The oracle check of the fuzz harnesses: a property that fails stops the
// run like a crash (libFuzzer keeps the input), naming the check's line.

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace velumi::fuzz {

inline void require(bool holds, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

}  // namespace velumi::fuzz
