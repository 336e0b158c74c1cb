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
//
// A field's value is taken as it arrives, a stretch of a line at a time, so
// a long data line (a base64 image) is copied once, into the event's data,
// or handed on in pieces to a data sink.

#include <functional>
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
  // Receives an event's data in pieces as they arrive (the line feed that
  // joins two data lines included); the events handed back then carry no
  // data of their own.
  using DataSink = std::function<void(std::string_view piece)>;

  SseParser() = default;
  explicit SseParser(DataSink data_sink) : data_sink_(std::move(data_sink)) {}

  // The events completed by this chunk.
  std::vector<SseEvent> feed(std::string_view chunk);
  // Hands each event to `on_event` as soon as it completes: what the data
  // sink received until then is its data.
  using OnEvent = std::function<void(SseEvent& event)>;
  void feed(std::string_view chunk, const OnEvent& on_event);

  // True in the middle of a data line's value: bytes without CR or LF that
  // come now are more of it (a caller that knows may hand them to its data
  // sink itself, for the parser stays as it is).
  bool in_data_value() const { return started_ && !after_cr_ && part_ == LinePart::value && data_line_; }

 private:
  enum class LinePart : unsigned char { name, value_start, value };

  void scan(std::string_view bytes, const OnEvent& on_event);
  void take(std::string_view text);
  void start_value();
  void take_data(std::string_view piece);
  void end_line(const OnEvent& on_event);
  void dispatch(const OnEvent& on_event);

  DataSink data_sink_;
  std::string held_;  // the start of a byte-order mark, before the stream starts
  bool started_ = false;
  bool after_cr_ = false;
  // The line being read: its field name, where it is, and the value of a
  // field other than "data" (the values of unknown fields are not kept).
  LinePart part_ = LinePart::name;
  std::string name_;
  std::string value_;
  bool data_line_ = false;
  bool keep_value_ = false;
  // The event being gathered.
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<long long> retry_;
};

}  // namespace velumi::runtime
