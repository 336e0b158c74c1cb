#include "runtime/http/sse_parser.h"

#include <charconv>

namespace velumi::runtime {
namespace {

constexpr std::size_t kKeptLineCapacity = 64 * 1024;

}  // namespace

std::vector<SseEvent> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> out;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (started_ && !after_cr_ && c != '\r' && c != '\n') {
      // The rest of the line in one step: a base64 image is one long line.
      std::size_t end = i;
      while (end < chunk.size() && chunk[end] != '\r' && chunk[end] != '\n') ++end;
      pending_.append(chunk.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (!started_) {
      // Skip a UTF-8 byte-order mark at the very start of the stream.
      pending_.push_back(c);
      static constexpr std::string_view kBom = "\xEF\xBB\xBF";
      if (kBom.starts_with(pending_)) {
        if (pending_.size() == kBom.size()) {
          pending_.clear();
          started_ = true;
        }
        continue;
      }
      started_ = true;
      std::string head = std::move(pending_);
      pending_.clear();
      for (char h : head) {
        // Replay what was held back through the normal path.
        std::string one(1, h);
        auto more = feed(one);
        out.insert(out.end(), more.begin(), more.end());
      }
      continue;
    }
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF pair
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      line(pending_, out);
      pending_.clear();
      // A long line (a base64 image) does not keep its buffer for the
      // rest of the stream.
      if (pending_.capacity() > kKeptLineCapacity) std::string().swap(pending_);
    } else {
      pending_.push_back(c);
    }
  }
  return out;
}

void SseParser::line(std::string_view text, std::vector<SseEvent>& out) {
  if (text.empty()) {
    if (has_data_) {
      SseEvent event;
      if (!event_.empty()) event.event = event_;
      event.data = std::move(data_);
      event.id = last_id_;
      event.retry = retry_;
      out.push_back(std::move(event));
    }
    event_.clear();
    data_.clear();
    has_data_ = false;
    retry_.reset();
    return;
  }
  if (text.front() == ':') return;
  std::string_view field = text;
  std::string_view value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_ = value;
  } else if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    long long ms = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (error == std::errc() && end == value.data() + value.size() && !value.empty() && value.front() != '-')
      retry_ = ms;
  }
}

}  // namespace velumi::runtime
