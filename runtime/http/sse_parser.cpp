#include "runtime/http/sse_parser.h"

#include <charconv>
#include <cstring>

namespace velumi::runtime {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

// The first CR or LF at or after `from`, or the end of `bytes`.
std::size_t line_end(std::string_view bytes, std::size_t from) {
  const char* begin = bytes.data() + from;
  const std::size_t length = bytes.size() - from;
  const void* lf = std::memchr(begin, '\n', length);
  const std::size_t to_lf = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : length;
  const void* cr = std::memchr(begin, '\r', to_lf);
  const std::size_t to_cr = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - begin) : to_lf;
  return from + to_cr;
}

void drop_long_buffer(std::string& text) {
  text.clear();
  if (text.capacity() > kKeptLineCapacity) std::string().swap(text);
}

}  // namespace

std::vector<SseEvent> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> out;
  feed(chunk, [&](SseEvent& event) { out.push_back(std::move(event)); });
  return out;
}

void SseParser::feed(std::string_view chunk, const OnEvent& on_event) {
  if (!started_) {
    // Hold what may still be a byte-order mark at the very start.
    std::size_t at = 0;
    while (at < chunk.size() && held_.size() < kBom.size() && chunk[at] == kBom[held_.size()]) held_.push_back(chunk[at++]);
    if (held_.size() == kBom.size()) {
      held_.clear();
      started_ = true;
    } else if (at < chunk.size()) {
      started_ = true;
      const std::string text = std::move(held_);  // no mark: the held bytes were text
      held_.clear();
      scan(text, on_event);
    }
    chunk.remove_prefix(at);
    if (!started_) return;
  }
  scan(chunk, on_event);
}

void SseParser::scan(std::string_view bytes, const OnEvent& on_event) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[at] == '\n') {  // the LF of a CRLF pair
        ++at;
        continue;
      }
    }
    const std::size_t end = line_end(bytes, at);
    if (end > at) take(bytes.substr(at, end - at));
    if (end == bytes.size()) return;
    after_cr_ = bytes[end] == '\r';
    end_line(on_event);
    at = end + 1;
  }
}

void SseParser::take(std::string_view text) {
  if (part_ == LinePart::name) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
      name_.append(text);
      return;
    }
    name_.append(text.substr(0, colon));
    start_value();
    part_ = LinePart::value_start;
    text.remove_prefix(colon + 1);
    if (text.empty()) return;
  }
  if (part_ == LinePart::value_start) {
    part_ = LinePart::value;
    if (text.front() == ' ') text.remove_prefix(1);
  }
  if (data_line_) {
    take_data(text);
  } else if (keep_value_) {
    value_.append(text);
  }
}

void SseParser::start_value() {
  data_line_ = name_ == "data";
  keep_value_ = name_ == "event" || name_ == "id" || name_ == "retry";
  if (!data_line_) return;
  if (has_data_) take_data("\n");
  has_data_ = true;
}

void SseParser::take_data(std::string_view piece) {
  if (piece.empty()) return;
  if (data_sink_) {
    data_sink_(piece);
  } else {
    data_.append(piece);
  }
}

void SseParser::end_line(const OnEvent& on_event) {
  if (part_ == LinePart::name) {
    if (name_.empty()) {
      dispatch(on_event);
      return;
    }
    start_value();  // a field without a colon has an empty value
  }
  if (name_ == "event") {
    event_ = value_;
  } else if (name_ == "id") {
    if (value_.find('\0') == std::string::npos) last_id_ = value_;
  } else if (name_ == "retry") {
    long long ms = 0;
    const char* first = value_.data();
    const char* last = first + value_.size();
    auto [end, error] = std::from_chars(first, last, ms);
    if (error == std::errc() && end == last && !value_.empty() && value_.front() != '-') retry_ = ms;
  }
  part_ = LinePart::name;
  data_line_ = keep_value_ = false;
  // A long line does not keep its buffer for the rest of the stream.
  drop_long_buffer(name_);
  drop_long_buffer(value_);
}

void SseParser::dispatch(const OnEvent& on_event) {
  if (has_data_) {
    SseEvent event;
    if (!event_.empty()) event.event = event_;
    event.data = std::move(data_);
    event.id = last_id_;
    event.retry = retry_;
    on_event(event);
  }
  event_.clear();
  data_.clear();
  has_data_ = false;
  retry_.reset();
}

}  // namespace velumi::runtime
