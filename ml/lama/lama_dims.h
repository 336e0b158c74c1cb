#pragma once
// The widths of the LaMa generator. The published weights use the defaults;
// tests load a narrow, shallow generator with the same tensor names.

#include <cstdint>

namespace velumi::ml::lama {

struct LamaDims {
  // Width of the first stage; the stages double it twice, the bottleneck is
  // eight times as wide (a quarter local, three quarters global).
  std::int64_t base_channels = 64;
  std::int64_t block_count = 18;
};

}  // namespace velumi::ml::lama
