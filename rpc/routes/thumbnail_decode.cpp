/*
 * Turns a stored image into thumbnail bytes within a memory budget. The decode's cost is worked
 * out from the bytes first, then reserved, at once or from a waiting place, and only then is the
 * image decoded, scaled and encoded. Raw RGBA blobs are told from image files by their first
 * bytes.
 */
#include "rpc/routes/thumbnail_decode.h"

#include <cstring>

#include "app/store/blob_store.h"
#include "base/image/decode.h"
#include "rpc/routes/snapshot_thumbnail.h"

namespace velumi::rpc {
namespace {

// "RGBA", width, height (little-endian), pixels: the blob store's raw form.
bool is_raw_rgba_blob(std::span<const std::uint8_t> bytes) {
  // The length test also covers the side reads at offsets 4 and 8.
  return bytes.size() >= 12 && std::memcmp(bytes.data(), "RGBA", 4) == 0;
}

// Each byte is widened before its shift, as one promoted to int could reach the sign bit at << 24;
// 40 01 00 00 reads as 320.
std::uint32_t raw_side(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

Result<std::uint64_t> decode_bytes(std::span<const std::uint8_t> bytes) {
  if (!is_raw_rgba_blob(bytes)) return image::rgba8_decode_bytes(bytes);
  const std::uint64_t pixels = std::uint64_t{raw_side(bytes, 4)} * raw_side(bytes, 8) * 4;
  // What the dimensions claim must be there, before any of it is reserved.
  if (pixels != bytes.size() - 12) return fail("invalid raw RGBA blob dimensions");
  return pixels;
}

// Must branch on the same test as decode_bytes, or the reserved amount would not match the decode.
Result<image::DecodedImage> decode_rgba8(std::span<const std::uint8_t> bytes) {
  if (is_raw_rgba_blob(bytes)) return app::store::decode_raw_rgba_blob(bytes);
  return image::decode_image_rgba8(bytes);
}

ApiError unreadable(const Error& error) {
  return ApiError::internal(Error("failed to decode the page's source image").caused_by(error));
}

// Called while the decode's memory is reserved.
std::expected<std::vector<std::uint8_t>, ApiError> decoded_thumbnail(std::span<const std::uint8_t> bytes) {
  auto image = decode_rgba8(bytes);
  if (!image) return std::unexpected(unreadable(image.error()));
  auto webp = make_thumbnail(*image);
  if (!webp) return std::unexpected(ApiError::internal(webp.error()));
  return std::move(*webp);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ApiError> ThumbnailDecodes::thumbnail(
    DecodeBudget& budget, std::span<const std::uint8_t> bytes) const {
  auto cost = decode_bytes(bytes);
  if (!cost) return std::unexpected(unreadable(cost.error()));
  // The share lives until the return value is built, so the reservation spans scaling and encoding
  // too.
  if (auto share = budget.try_reserve(*cost)) return decoded_thumbnail(bytes);
  // Stays in scope to the end of the function, through the decode as well as the wait.
  auto place = waiting_->try_take();
  if (!place) return std::unexpected(waiting_->refusal());
  auto share = budget.reserve(*cost);
  if (!share) return std::unexpected(ApiError{503, std::string(kDecodeBudgetBusy)});
  return decoded_thumbnail(bytes);
}

}  // namespace velumi::rpc
