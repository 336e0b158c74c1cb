#pragma once
// One detection a detector keeps, with its class name: the box's corners
// in pixels of the image that was detected, the class index of the
// network's class head and the score.

#include <array>
#include <cstdint>
#include <string>

namespace velumi::ml {

struct LabeledDetection {
  std::string label;
  std::uint64_t class_id = 0;
  std::array<float, 4> bbox{};  // x1, y1, x2, y2
  float score = 0;

  bool operator==(const LabeledDetection&) const = default;
};

}  // namespace velumi::ml
