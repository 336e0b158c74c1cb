#pragma once
// The three networks of a loaded comic text detector.

#include <optional>

#include "ml/comic_text_detector/comic_text_detector.h"
#include "ml/comic_text_detector/dbnet.h"
#include "ml/comic_text_detector/unet_head.h"
#include "ml/yolov5/yolo_v5.h"

namespace velumi::ml {

struct ComicTextDetector::Networks {
  YoloV5 yolo;
  comic_text_detector::UnetHead unet;
  // Absent for a detector loaded for segmentation only.
  std::optional<comic_text_detector::DbNet> dbnet;
};

namespace comic_text_detector {
inline constexpr std::int64_t kClassCount = 2;
inline constexpr std::int64_t kAnchorsPerLevel = 3;
}  // namespace comic_text_detector

}  // namespace velumi::ml
