#pragma once
// A first thumbnail decodes the page's whole source image, which for a large
// page takes hundreds of megabytes, so it decodes under the server's shared
// decode budget like an upload. A decode that fits at once runs at once (the
// page list's many small thumbnails never wait); one that must wait for the
// others' memory takes one of a few waiting places, so that waiting
// thumbnails cannot take the connections' threads, and is refused with 429
// when none is free, or with 503 when the budget had no room for it in time.
//
//   ThumbnailDecodes decodes;
//   auto webp = decodes.thumbnail(state.decodes(), blob_bytes);
//   if (!webp) return webp.error().reply(res);

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "rpc/server/api_error.h"
#include "rpc/server/decode_budget.h"
#include "rpc/server/waiting_places.h"

namespace velumi::rpc {

class ThumbnailDecodes {
 public:
  ThumbnailDecodes() : waiting_(WaitingPlaces::create("thumbnail decodes", waiting_limits::thumbnail_decodes)) {}

  // The lossless WebP thumbnail of the image file `bytes` (a raw RGBA blob
  // too), decoded straight to 8-bit RGBA while its memory is reserved from
  // `budget`. A file that does not decode is 500, as any failure to load a
  // page's image.
  std::expected<std::vector<std::uint8_t>, ApiError> thumbnail(DecodeBudget& budget,
                                                               std::span<const std::uint8_t> bytes) const;

  const WaitingPlaces& waiting() const { return *waiting_; }

 private:
  std::shared_ptr<WaitingPlaces> waiting_;
};

}  // namespace velumi::rpc
