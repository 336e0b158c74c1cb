#pragma once
// The steps the text recognisers share: one picture per text node (its
// block's padded rectangle of the page's source image, `crop_text_block`),
// and one text update per node from the texts read back in node order.

#include <span>
#include <string>
#include <vector>

#include "app/pipeline/text/text_block_bridge.h"
#include "base/image/decoded_image.h"
#include "core/op/op.h"

namespace velumi::app::pipeline::engines {

std::vector<image::DecodedImage> text_block_crops(const image::DecodedImage& source,
                                                  std::span<const PageTextNode> nodes);

// One updateNode per pair of node and text, in order, stopping at the
// shorter list; each patch sets only the text.
std::vector<core::Op> text_updates(const core::PageId& page, std::span<const PageTextNode> nodes,
                                   std::vector<std::string> texts);

}  // namespace velumi::app::pipeline::engines
