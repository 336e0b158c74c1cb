#include "rpc/routes/uploaded_image.h"

#include <fmt/format.h>

namespace velumi::rpc {

std::expected<image::ImageSize, ApiError> check_uploaded_image(DecodeBudget& budget,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::string_view context) {
  auto refused = [&](const Error& error) { return ApiError::bad_request(fmt::format("{}: {}", context, error)); };
  // The header says what the decode will take, so that the memory is
  // reserved before any pixel is allocated.
  auto header = image::read_image_header(bytes);
  if (!header) return std::unexpected(refused(header.error()));
  auto share = budget.reserve(header->decoded_bytes());
  if (!share) return std::unexpected(ApiError{503, std::string(kDecodeBudgetBusy)});
  auto decoded = image::decode_image(bytes);
  if (!decoded) return std::unexpected(refused(decoded.error()));
  return image::ImageSize{decoded->width, decoded->height};
}

}  // namespace velumi::rpc
