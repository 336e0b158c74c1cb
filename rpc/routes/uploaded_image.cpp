/*
 * Takes an uploaded image's decode cost from its header, reserves that much of the decode budget,
 * then decodes the image to learn its size.
 */
#include "rpc/routes/uploaded_image.h"

#include <fmt/format.h>

namespace velumi::rpc {
namespace {

ApiError refused(std::string_view context, const Error& error) {
  return ApiError::bad_request(fmt::format("{}: {}", context, error));
}

}  // namespace

std::expected<image::ImageSize, ApiError> check_uploaded_image(DecodeBudget& budget,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view context) {
  auto cost = uploaded_image_cost(bytes, context);
  // A header that does not read is refused here, before it can take or wait for room.
  if (!cost) return std::unexpected(std::move(cost.error()));
  // The share must stay in scope through the return below, so that the room is held until the
  // decoded pixels are gone.
  auto share = budget.reserve(*cost);
  if (!share) return std::unexpected(ApiError{503, std::string(kDecodeBudgetBusy)});
  return decode_uploaded_image(bytes, context);
}

std::expected<std::uint64_t, ApiError> uploaded_image_cost(std::span<const std::uint8_t> bytes,
                                                           std::string_view context) {
  auto header = image::read_image_header(bytes);
  if (!header) return std::unexpected(refused(context, header.error()));
  return header->decoded_bytes();
}

std::expected<image::ImageSize, ApiError> decode_uploaded_image(std::span<const std::uint8_t> bytes,
                                                                std::string_view context) {
  // A readable header does not prove that the pixel data is whole, so the size is reported only
  // after a full decode.
  auto decoded = image::decode_image(bytes);
  if (!decoded) return std::unexpected(refused(context, decoded.error()));
  return image::ImageSize{decoded->width, decoded->height};
}

}  // namespace velumi::rpc
