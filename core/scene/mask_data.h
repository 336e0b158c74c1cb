#pragma once
// The payload of a mask node; at most one mask of each role per page.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/scene/ids.h"

namespace velumi::core {

enum class MaskRole : std::uint8_t {
  brush_inpaint = 0,  // painted with the inpainting brush
  segment = 1,        // text segmentation, written by a segmenter
  bubble = 2,         // speech balloons, written by a bubble segmenter
};

struct MaskData {
  MaskRole role = MaskRole::brush_inpaint;
  BlobRef blob;

  bool operator==(const MaskData&) const = default;
};

// "brushInpaint", "segment", "bubble".
constexpr std::string_view text_of(MaskRole role) {
  switch (role) {
    case MaskRole::brush_inpaint: return "brushInpaint";
    case MaskRole::segment: return "segment";
    case MaskRole::bubble: return "bubble";
  }
  return "segment";
}

constexpr std::optional<MaskRole> parse_mask_role(std::string_view text) {
  if (text == "brushInpaint") return MaskRole::brush_inpaint;
  if (text == "segment") return MaskRole::segment;
  if (text == "bubble") return MaskRole::bubble;
  return std::nullopt;
}

}  // namespace velumi::core
