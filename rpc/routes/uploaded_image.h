#pragma once
// Checking an uploaded image the way every upload route does: the image is
// decoded, to refuse what is not a whole image and to learn its pixel size,
// under the server's shared decode budget, and its pixels are dropped at
// once (the upload is stored as sent).
//
//   auto size = check_uploaded_image(state.decodes(), bytes, "decode mask");
//   if (!size) return size.error().reply(res);   // 400 "decode mask: …", or 503
//
// A caller that finds the room itself (the page import, which must not wait
// on its pool's workers) takes the two halves apart:
//
//   auto cost = uploaded_image_cost(bytes, context);    // from the header
//   … a share of *cost from the budget …
//   auto size = decode_uploaded_image(bytes, context);

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/image/resize.h"
#include "rpc/server/api_error.h"
#include "rpc/server/decode_budget.h"

namespace velumi::rpc {

// The image's size. A file that does not decode is refused with 400
// "{context}: {reason}"; one whose decode finds no room in the budget in
// time with 503 "too many images are being decoded; try again shortly".
std::expected<image::ImageSize, ApiError> check_uploaded_image(DecodeBudget& budget,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view context);

// The memory the image's decode will take, as its header declares it,
// before any pixel is allocated; 400 "{context}: {reason}" for a header that
// does not read.
std::expected<std::uint64_t, ApiError> uploaded_image_cost(std::span<const std::uint8_t> bytes,
                                                           std::string_view context);
// The decode itself, for a caller that holds the room for it; 400 as above.
std::expected<image::ImageSize, ApiError> decode_uploaded_image(std::span<const std::uint8_t> bytes,
                                                                std::string_view context);

}  // namespace velumi::rpc
