#include "runtime/http/sse_parser.h"

#include <charconv>
#include <cstring>

namespace velumi::runtime {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kKeptLineCapacity = 64 * 1024;

// The line ends of one chunk, looked up front to back. The next LF found
// stays the next one until the scan passes it, so however the lines end
// (LF, CR or both) every byte is searched once for each.
class LineEnds {
 public:
  explicit LineEnds(std::string_view bytes) : bytes_(bytes) {}

  // The first CR or LF at or after `from`, or the end of the bytes.
  std::size_t next(std::size_t from) {
    if (!lf_known_ || lf_ < from) {
      lf_ = find(from, bytes_.size(), '\n');
      lf_known_ = true;
    }
    return find(from, lf_, '\r');
  }

 private:
  // The first `c` in [from, to), else `to`.
  std::size_t find(std::size_t from, std::size_t to, char c) const {
    const void* at = std::memchr(bytes_.data() + from, c, to - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - bytes_.data()) : to;
  }

  std::string_view bytes_;
  std::size_t lf_ = 0;
  bool lf_known_ = false;
};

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
  LineEnds line_ends(bytes);
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[at] == '\n') {  // the LF of a CRLF pair
        ++at;
        continue;
      }
    }
    const std::size_t end = line_ends.next(at);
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
