#pragma once
// A reply body read as a server-sent event stream (the HTML standard's
// event-stream format, `runtime::SseParser`), checked to be UTF-8 across
// chunk boundaries: a character split between two chunks is completed by
// the next one, bytes that cannot be UTF-8 fail the stream. Each event's
// data is handed on as it completes; only the event being received is
// held, and its long strings (a base64 image) are gathered once, as they
// arrive, ready to be moved into the event's JSON value.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/streamed_text.h"
#include "runtime/http/sse_parser.h"

namespace velumi::ai {

// No single event may carry more than this (a full-size PNG in base64 is
// a few tens of megabytes).
inline constexpr std::size_t kMaxEventBytes = std::size_t{256} << 20;

class EventStreamReader {
 public:
  // An event's data: its `text()`, or its JSON value taken out of it.
  using OnData = std::function<Result<void>(json::StreamedText& data)>;
  explicit EventStreamReader(OnData on_data, std::size_t max_event_bytes = kMaxEventBytes);

  // The first error (of the bytes or of `on_data`) ends the stream.
  Result<void> feed(std::string_view chunk);
  // At the end of the body: a character left unfinished is an error.
  Result<void> finish();

 private:
  // Bytes that end on a character boundary.
  Result<void> feed_whole(std::string_view bytes);

  json::StreamedText data_;
  runtime::SseParser parser_;
  OnData on_data_;
  std::size_t max_event_bytes_;
  std::size_t pending_bytes_ = 0;  // fed since the last event completed
  std::string carry_;              // the start of a character the next chunk completes
  std::optional<Error> failed_;    // the first error of `on_data`: the rest of the stream is not read
};

}  // namespace velumi::ai
