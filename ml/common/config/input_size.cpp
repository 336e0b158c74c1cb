/*
 * Refuses a network input that has an empty side or more pixels than a fixed multiple of the area
 * the network was trained at.
 */
#include "ml/common/config/input_size.h"

namespace velumi::ml {

Result<void> check_trained_input_size(std::string_view what, std::uint64_t width, std::uint64_t height,
                                      std::uint64_t trained_width, std::uint64_t trained_height) {
  // For a network trained at 640 × 640 this is 4 · 409600 = 1638400, so 1280 × 1280 just passes
  // and 1281 × 1280 fails.
  const std::uint64_t most = kTrainedAreaFactor * trained_width * trained_height;
  // Each side at most the whole area: the product below cannot overflow.
  if (width == 0 || height == 0 || width > most || height > most || width * height > most)
    return fail(Error("unsupported {} input size {} × {}", what, width, height)
                    .caused_by(fmt::format("the network was trained at {} × {} and takes at most {} pixels",
                                           trained_width, trained_height, most)));
  return {};
}

}  // namespace velumi::ml
