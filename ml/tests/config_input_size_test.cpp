// The bound on a network input that a model's files ask for: up to four
// times the area the network was trained at, never empty, and no product of
// two huge sides wraps round to pass.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ml/common/config/input_size.h"

namespace velumi::ml {
namespace {

TEST(ModelInputSize, FourTimesTheTrainedAreaAtMost) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    std::uint64_t width, height;
    bool taken;
  };
  const Row rows[] = {
      {640, 640, true},      {1280, 1280, true},     {1281, 1280, false}, {1638400, 1, true},
      {1638401, 1, false},   {0, 640, false},        {640, 0, false},     {kHuge, 2, false},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, false},
  };
  for (const Row& row : rows) {
    auto checked = check_trained_input_size("detector", row.width, row.height, 640, 640);
    EXPECT_EQ(checked.has_value(), row.taken) << row.width << " × " << row.height;
  }
  EXPECT_EQ(check_trained_input_size("detector", 16384, 16384, 640, 640).error().to_string(),
            "unsupported detector input size 16384 × 16384: the network was trained at 640 × 640 and takes at most "
            "1638400 pixels");
}

}  // namespace
}  // namespace velumi::ml
