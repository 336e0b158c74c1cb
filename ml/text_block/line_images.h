#pragma once
// Cuts the text lines of one block out of a page for a line recogniser: each
// line quad is rectified into an upright 8-bit RGB image by a perspective
// warp, and vertical lines are turned so that they read from left to right.
// A block without usable quads gives one image: the page cut to the block's
// padded rectangle, in the page's own pixel format.

#include <vector>

#include "ml/image/image.h"
#include "ml/text_block/text_block.h"

namespace velumi::ml {

// Never empty; never fails. A quad that is degenerate, lies outside the page
// or would need an output larger than twice its crop's width plus height
// (near-degenerate corners) is skipped.
std::vector<Image> extract_text_line_images(const Image& page, const TextBlock& block);

}  // namespace velumi::ml
