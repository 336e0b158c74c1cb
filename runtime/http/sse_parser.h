#pragma once
// Server-sent events read from a streamed reply body, as browsers read
// them: lines end with CRLF, LF or CR; "data" lines are joined with line
// feeds; a blank line dispatches the event; lines starting with ":" are
// comments; a leading byte-order mark is skipped. Chunks may split lines,
// and CRLF pairs, anywhere.
//
//   SseParser parser;
//   sink.on_data = [&](std::string_view chunk) {
//     for (auto& event : parser.feed(chunk)) handle(event);
//     return Result<void>{};
//   };

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velumi::runtime {

struct SseEvent {
  std::string event = "message";  // the "event" field, "message" when absent
  std::string data;
  std::string id;                  // the last event id seen so far
  std::optional<long long> retry;  // a "retry" field of this event, in ms
  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  // The events completed by this chunk.
  std::vector<SseEvent> feed(std::string_view chunk);

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);

  std::string pending_;  // an unfinished line
  bool started_ = false;
  bool after_cr_ = false;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<long long> retry_;
};

}  // namespace velumi::runtime
