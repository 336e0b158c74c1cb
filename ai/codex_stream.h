#pragma once
// What the image service's event stream says, gathered event by event: the
// image reference (an image-generation call's result or a URL member wins
// over a base64 payload, whichever came later; among one kind the latest
// wins), and the reply text, in case no image comes.

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"

namespace velumi::ai {

// The image a reply names: a URL (or data URL) to load, or the base64 text
// of a PNG, kept as it came so that it can be decoded where it lies.
struct CodexImage {
  std::string text;
  bool png_base64 = false;

  // The image as one URL: a base64 PNG becomes a "data:image/png;base64," URL.
  std::string url() const&;
  std::string url() &&;
  bool operator==(const CodexImage&) const = default;
};

struct CodexStreamResult {
  std::optional<CodexImage> image;
  std::optional<std::string> text;
};

// Where an event names its image (see `CodexImage`).
struct CodexImageReference {
  const std::string* text = nullptr;
  bool png_base64 = false;
};

// The most text deltas one reply may add up to.
inline constexpr std::size_t kMaxReplyTextBytes = std::size_t{16} << 20;

class CodexStreamState {
 public:
  explicit CodexStreamState(std::size_t max_text_bytes = kMaxReplyTextBytes) : max_text_bytes_(max_text_bytes) {}

  // An error event with a message ends the request with exactly that
  // message; text deltas past `max_text_bytes` end it too (every other
  // member holds one event's worth at most). The event is taken by value:
  // the image's text is moved out of it, not copied.
  Result<void> handle_event(json::Value event);
  CodexStreamResult finish() const&;
  CodexStreamResult finish() &&;

 private:
  std::size_t max_text_bytes_;
  std::string text_deltas_;  // joined as they arrive
  std::optional<CodexImage> call_image_;
  std::optional<CodexImage> payload_image_;
  std::optional<std::string> output_text_;
};

// The first image reference in a value: an image-generation call's result,
// a "url" or "image_url" beginning "http://", "https://" or "data:image/",
// or one found in a member (in ascending byte order of the names) or element.
std::optional<CodexImageReference> find_image_result(const json::Value& value);
// An image-generation call's "result": a URL or data URL as it is, other
// text as the base64 of a PNG.
std::optional<CodexImageReference> image_result_url(const json::Value& value);
// Appends the assistant's reply texts found in the value.
void collect_output_text(const json::Value& value, std::vector<std::string>& out);
// The pieces joined and trimmed; none when nothing is left.
std::optional<std::string> join_output_text(const std::vector<std::string>& pieces);

}  // namespace velumi::ai
