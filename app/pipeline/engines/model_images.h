#pragma once
// Moving pictures between the project's blob store and the models: a page
// image as the detectors take it, and a model's gray mask as the store keeps
// it.

#include "app/store/decoded_image.h"
#include "ml/image/image.h"

namespace velumi::app::pipeline::engines {

// The page as the detectors take it: an 8-bit page in its own layout (grey,
// grey with alpha, RGB, RGBA), a wider one in 8-bit RGBA.
ml::Image model_page_image(const store::DecodedImage& page);

// An 8-bit gray mask as a one-channel image for the blob store.
store::DecodedImage stored_mask_image(ml::Image mask);

}  // namespace velumi::app::pipeline::engines
