#pragma once
// What the page-layout detector holds besides its device and element type,
// and the two halves of detection around the network run: the page images
// as one normalised batch, and the network's outputs as page layouts.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "ml/pp_doclayout_v3/layout_regions.h"
#include "ml/pp_doclayout_v3/network.h"
#include "ml/pp_doclayout_v3/preprocessor_config.h"

namespace velumi::ml::pp_doclayout_v3 {

struct PPDocLayoutV3State {
  PPDocLayoutV3Network network;
  PPDocLayoutV3PreprocessorConfig preprocessor;
  at::Tensor mean;  // (1, 3, 1, 1) in the element type, on the device
  at::Tensor std_dev;
};

// (n, 3, H, W) in the element type of `mean`, on its device: every image
// resized to the preprocessor's size (Catmull-Rom) unless `do_resize` is
// clear, made 8-bit RGB, rescaled and normalised.
Result<at::Tensor> preprocess_layout_images(std::span<const image::DecodedImage> images,
                                            const PPDocLayoutV3PreprocessorConfig& preprocessor,
                                            const at::Tensor& mean, const at::Tensor& std_dev);

struct PageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One layout per page from the network's outputs; the masks are read only
// with `include_polygons`. A batch that is not the number of pages fails
// with "batch size mismatch between model outputs and images".
Result<std::vector<PageLayout>> decode_layout_outputs(const PPDocLayoutV3Output& outputs,
                                                      std::span<const PageSize> pages, const LayoutDecoding& decoding,
                                                      bool include_polygons);

}  // namespace velumi::ml::pp_doclayout_v3
