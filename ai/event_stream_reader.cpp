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

EventStreamReader::EventStreamReader(OnData on_data, std::size_t max_event_bytes)
    : parser_([this](std::string_view piece) {
        if (!failed_) data_.append(piece);
      }),
      on_data_(std::move(on_data)),
      max_event_bytes_(max_event_bytes) {}

Result<void> EventStreamReader::feed(std::string_view chunk) {
  if (failed_) return fail(*failed_);
  if (carry_.empty() && pending_bytes_ + chunk.size() <= max_event_bytes_ && parser_.in_data_value() &&
      data_.append_if_plain(chunk)) {
    // The middle of a long string (a base64 image): ASCII without line
    // ends, quotes or escapes, which the parsers would only pass on.
    pending_bytes_ += chunk.size();
    return {};
  }
  if (!carry_.empty()) {
    // Complete the character the last chunk began; at most 3 bytes are
    // carried, so this copies little.
    const std::size_t take = std::min<std::size_t>(chunk.size(), 4 - carry_.size());
    std::string joined = carry_ + std::string(chunk.substr(0, take));
    const std::size_t tail = unfinished_tail(joined);
    if (tail == joined.size()) {
      carry_ = std::move(joined);
      return {};
    }
    // Hand the completed character on; what was taken from the chunk past
    // it goes on with the rest of the chunk.
    const std::size_t completed = joined.size() - tail - carry_.size();
    joined.resize(joined.size() - tail);
    carry_.clear();
    VELUMI_TRY(check_utf8(joined));
    VELUMI_TRY(feed_whole(joined));
    chunk.remove_prefix(completed);
  }
  const std::size_t tail = unfinished_tail(chunk);
  const std::string_view whole = chunk.substr(0, chunk.size() - tail);
  VELUMI_TRY(check_utf8(whole));
  carry_.assign(chunk.substr(whole.size()));
  return feed_whole(whole);
}

Result<void> EventStreamReader::feed_whole(std::string_view bytes) {
  // An event's data went to `data_` as it arrived.
  const runtime::SseParser::OnEvent completed = [this](runtime::SseEvent&) {
    pending_bytes_ = 0;
    if (failed_) return;
    if (auto handled = on_data_(data_); !handled) failed_ = std::move(handled.error());
    data_.clear();
  };
  // A line at a time: an event completes only at the end of a line, so the
  // bytes counted are those of the event being read, however many events
  // the chunk holds.
  while (!bytes.empty()) {
    const std::size_t line_end = bytes.find_first_of("\r\n");
    const std::string_view line = bytes.substr(0, line_end == std::string_view::npos ? bytes.size() : line_end + 1);
    bytes.remove_prefix(line.size());
    pending_bytes_ += line.size();
    if (pending_bytes_ > max_event_bytes_)
      return fail("an event of the stream is larger than {} bytes", max_event_bytes_);
    parser_.feed(line, completed);
    if (failed_) return fail(*failed_);
  }
  return {};
}

Result<void> EventStreamReader::finish() {
  if (!carry_.empty()) return fail("the event stream ends inside a UTF-8 character");
  return {};
}

}  // namespace velumi::ai
