/*
 * Does the work on either side of a text recogniser's model: cuts one picture per text node, then
 * turns the texts read back into node updates. The two halves are tied by position alone, so texts
 * must stay in the order of the crops.
 */
#include "app/pipeline/engines/text_recognition_steps.h"

#include <algorithm>

#include "ml/text_block/mask_rect.h"

namespace velumi::app::pipeline::engines {

std::vector<image::DecodedImage> text_block_crops(const image::DecodedImage& source,
                                                  std::span<const PageTextNode> nodes) {
  std::vector<image::DecodedImage> crops;
  crops.reserve(nodes.size());
  for (const PageTextNode& node : nodes)
    crops.push_back(ml::crop_text_block(source, text_block_from_text_node(node.transform, node.text())));
  return crops;
}

std::vector<core::Op> text_updates(const core::PageId& page, std::span<const PageTextNode> nodes,
                                   std::vector<std::string> texts) {
  std::vector<core::Op> ops;
  // With three nodes and two texts, the third node gets no operation and keeps the text it has.
  for (std::size_t i = 0; i < std::min(nodes.size(), texts.size()); ++i) {
    core::TextDataPatch text;
    text.text = std::move(texts[i]);
    ops.push_back(core::Op::UpdateNode{
        .page = page, .id = nodes[i].id, .patch = core::NodePatch{.data = std::move(text)}, .prev = {}});
  }
  return ops;
}

}  // namespace velumi::app::pipeline::engines
