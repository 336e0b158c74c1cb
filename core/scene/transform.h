#pragma once
// The placement of a node (and of a rendered text sprite) in page pixels.

namespace velumi::core {

struct Transform {
  float x = 0.0f;       // left edge of the box
  float y = 0.0f;       // top edge of the box
  float width = 0.0f;
  float height = 0.0f;
  float rotation_deg = 0.0f;

  bool operator==(const Transform&) const = default;
};

}  // namespace velumi::core
