#pragma once
// The picture the image-generation service answered with, as bytes: a data
// URL is decoded here, an "https://" address (or "http://" to this machine)
// is fetched with a plain GET, without the account's credentials.

#include <optional>
#include <string>
#include <string_view>

#include "ai/codex_client.h"
#include "base/error/error.h"
#include "base/image/decoded_image.h"
#include "base/sync/cancellation_token.h"

namespace velumi::app {

// The most a fetched result may hold: a picture, not a download.
inline constexpr std::size_t kMaxCodexResultBytes = std::size_t{256} << 20;

// "data:image/png;base64," and the PNG of `image` in standard base64.
Result<std::string> image_to_png_data_url(const image::DecodedImage& image);

// None when `url` does not begin with "data:image/" (letter case counts);
// otherwise the bytes after the first ",", strict standard base64 with its
// padding ("invalid data image URL" without a comma).
Result<std::optional<std::string>> decode_data_image_url(std::string_view url);

// The bytes of the result `url`: a data URL decoded, an address fetched.
// Any other scheme is "unsupported Codex image result URL: {}"; a plain
// "http://" address that is not this machine is refused before anything is
// sent; a status outside 200–299 is "failed to fetch Codex image result
// ({status} {reason}): {body}", the body with the account's secrets
// masked. Redirects are not followed; the fetch ends at the client's
// `image_timeout`, or with "cancelled" at once when `cancel` is.
Result<std::string> load_generated_image_bytes(const ai::CodexClient& client, const std::string& url,
                                               const sync::CancellationToken& cancel = {});

}  // namespace velumi::app
