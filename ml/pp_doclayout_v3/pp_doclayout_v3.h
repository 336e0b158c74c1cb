#pragma once
// The page-layout detector: the loaded network with its configurations,
// normalisation and device, turning page images into labelled regions in
// reading order. Loaded once from the model's three files, then only read;
// calls run on the caller's thread and take no locks.
//
//   auto layout = PPDocLayoutV3::load(ml::hf_model_files(downloads), /*cpu_only=*/false);
//   auto page = layout->detect_layout(image, 0.25f);   // regions, no polygons
//
// Every successful batch logs one INFO event "pp-doclayout-v3 timings" under
// "velumi_ml::pp_doclayout_v3" with the fields images, include_polygons,
// regions, preprocess_ms, forward_ms, postprocess_ms and total_ms.

#include <memory>
#include <span>
#include <vector>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/common/device/compute_device.h"
#include "ml/common/weights/dtype.h"
#include "ml/model_files/model_file_source.h"
#include "ml/pp_doclayout_v3/config.h"
#include "ml/pp_doclayout_v3/layout_regions.h"
#include "ml/pp_doclayout_v3/preprocessor_config.h"

namespace velumi::ml::pp_doclayout_v3 {

struct PPDocLayoutV3State;  // the network and the normalisation tensors

class PPDocLayoutV3 {
 public:
  // The device from `ml::device(cpu_only)`, then `load_on`.
  static Result<PPDocLayoutV3> load(const ModelFileSource& files, bool cpu_only);
  // "config.json" and "preprocessor_config.json" (a file that cannot be read
  // or parsed fails with "failed to load {path}" over the reader's chain),
  // then "model.safetensors" in the device's element type.
  static Result<PPDocLayoutV3> load_on(const ModelFileSource& files, const ComputeDevice& device);

  // One page, without polygons; "missing layout result" should the batch
  // come back empty.
  Result<PageLayout> detect_layout(const image::DecodedImage& image, float threshold) const;
  // One layout per image, in order, from one network run over the whole
  // batch. Images of any size and pixel format; boxes in each page's pixels.
  Result<std::vector<PageLayout>> detect_layout_batch(std::span<const image::DecodedImage> images, float threshold,
                                                      bool include_polygons) const;

  const PPDocLayoutV3Config& config() const;
  const PPDocLayoutV3PreprocessorConfig& preprocessor() const;
  const ComputeDevice& device() const { return device_; }
  DType dtype() const { return dtype_; }
  const PPDocLayoutV3State& state() const { return *state_; }

  PPDocLayoutV3(ComputeDevice device, DType dtype, std::shared_ptr<const PPDocLayoutV3State> state);

 private:
  ComputeDevice device_;
  DType dtype_;
  std::shared_ptr<const PPDocLayoutV3State> state_;
};

}  // namespace velumi::ml::pp_doclayout_v3
