#pragma once
// One detection a detector keeps after suppression, with its class name:
// what the YOLO anime-text detector and the detection transformer hand on
// before their boxes become text blocks.

#include <array>
#include <cstdint>
#include <string>

namespace velumi::ml {

struct LabeledDetection {
  std::string label;
  std::uint64_t class_id = 0;
  std::array<float, 4> bbox{};  // x1, y1, x2, y2 in page pixels
  float score = 0;

  bool operator==(const LabeledDetection&) const = default;
};

}  // namespace velumi::ml
