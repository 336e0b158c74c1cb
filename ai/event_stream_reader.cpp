#include "ai/event_stream_reader.h"

#include "base/text/utf8.h"

namespace velumi::ai {
namespace {

// How many bytes at the end of `text` start a character that is not yet
// complete (0 to 3); 0 when the text ends on a boundary or is invalid there
// anyway (the check then reports it).
std::size_t unfinished_tail(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

Result<void> check_utf8(std::string_view bytes) {
  if (const std::size_t bad = first_invalid_utf8(bytes); bad != std::string_view::npos)
    return fail("the event stream is not valid UTF-8");
  return {};
}

}  // namespace

Result<void> EventStreamReader::feed(std::string_view chunk) {
  std::string joined;
  std::string_view bytes = chunk;
  if (!carry_.empty()) {
    // Complete the character the last chunk began; at most 3 bytes are
    // carried, so this copies little.
    const std::size_t take = std::min<std::size_t>(chunk.size(), 4 - carry_.size());
    joined = carry_ + std::string(chunk.substr(0, take));
    const std::size_t tail = unfinished_tail(joined);
    if (tail == joined.size()) {
      carry_ = std::move(joined);
      return {};
    }
    VELUMI_TRY(check_utf8(std::string_view(joined).substr(0, joined.size() - tail)));
    // Hand the completed character on; what was taken from the chunk past
    // it goes on with the rest of the chunk.
    const std::size_t completed = joined.size() - tail - carry_.size();
    std::string head = joined.substr(0, joined.size() - tail);
    carry_.clear();
    VELUMI_TRY(feed(head));
    return feed(chunk.substr(completed));
  }
  const std::size_t tail = unfinished_tail(bytes);
  const std::string_view whole = bytes.substr(0, bytes.size() - tail);
  VELUMI_TRY(check_utf8(whole));
  carry_.assign(bytes.substr(whole.size()));
  pending_bytes_ += whole.size();
  if (pending_bytes_ > max_event_bytes_) return fail("an event of the stream is larger than {} bytes", max_event_bytes_);
  for (runtime::SseEvent& event : parser_.feed(whole)) {
    pending_bytes_ = 0;
    VELUMI_TRY(on_data_(event.data));
  }
  return {};
}

Result<void> EventStreamReader::finish() {
  if (!carry_.empty()) return fail("the event stream ends inside a UTF-8 character");
  return {};
}

}  // namespace velumi::ai
