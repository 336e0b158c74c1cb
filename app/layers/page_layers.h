#pragma once
// What the processing engines need to start from a page and to put their
// results on it: the page's decoded source image, and the operation that
// puts a stored mask or image on the page, replacing the content of the
// page's node of that role (the lowest one) or adding a node.
//
// The two builders only read the scene and never fail; the operation they
// return is checked when it is applied. A replacement swaps content (and,
// for images, the natural size) and never moves, shows or hides the node.

#include <cstdint>

#include "app/store/blob_store.h"
#include "app/store/decoded_image.h"
#include "base/error/error.h"
#include "core/op/op.h"
#include "core/scene/scene.h"

namespace velumi::app {

// The page's source image, shared with every other reader of it. Fails with
// "page {id} not found" or "page has no Source image node", or with the blob
// store's error.
Result<store::SharedImage> load_source_image(const core::Scene& scene, const core::PageId& page,
                                             store::BlobStore& blobs);

core::Op upsert_mask_op(const core::Scene& scene, const core::PageId& page, core::MaskRole role,
                        const core::BlobRef& blob);

core::Op upsert_image_op(const core::Scene& scene, const core::PageId& page, core::ImageRole role,
                         const core::BlobRef& blob, std::uint32_t natural_width, std::uint32_t natural_height);

}  // namespace velumi::app
