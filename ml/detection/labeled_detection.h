#pragma once
// One labelled detection of a detector with named classes: the box's corners
// in pixels of the image that was detected, the class index of the network's
// class head, the class's name and its probability.

#include <array>
#include <cstdint>
#include <string>

namespace velumi::ml {

struct LabeledDetection {
  std::string label;
  std::uint32_t class_id = 0;
  std::array<float, 4> bbox{};  // x1, y1, x2, y2
  float score = 0;

  bool operator==(const LabeledDetection&) const = default;
};

}  // namespace velumi::ml
