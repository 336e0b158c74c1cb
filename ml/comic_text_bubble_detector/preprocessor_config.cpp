/*
 * Fills the two preprocessing records from JSON by starting from a default-constructed record and
 * handing it to the shared image processor readers, so the defaults in the header are the starting
 * values.
 */
#include "ml/comic_text_bubble_detector/preprocessor_config.h"

#include "ml/common/config/image_processor_reader.h"

using velumi::ml::comic_text_bubble_detector::ProcessorSize;
using velumi::ml::comic_text_bubble_detector::RTDetrImageProcessorConfig;

ProcessorSize velumi::json::Reader<ProcessorSize>::read(Source& src) {
  ProcessorSize out;
  velumi::ml::read_processor_size(src, out);
  return out;
}

RTDetrImageProcessorConfig velumi::json::Reader<RTDetrImageProcessorConfig>::read(Source& src) {
  RTDetrImageProcessorConfig out;
  velumi::ml::read_image_processor(src, "RTDetrImageProcessorConfig", out);
  return out;
}
