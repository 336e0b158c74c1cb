#include "rpc/server/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/text/ascii.h"
#include "rpc/server/request_authority.h"
#include "rpc/server/request_framing.h"
#include "rpc/server/router.h"

namespace velumi::rpc {
namespace request_reading {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// A body that is not kept: the parser hands every slice to the sink set
// for the current call. It counts the bytes against the body's limit
// itself: the parser holds a declared length to its limit only while it
// reads the head, before the limit is known.
struct SinkBody {
  struct value_type {
    const BodySink* sink = nullptr;
    std::uint64_t* counted = nullptr;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    bool stopped = false;
  };

  class reader {
   public:
    template <bool is_request, class Fields>
    reader(http::header<is_request, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      std::size_t used = 0;
      for (auto slice : beast::buffers_range_ref(buffers)) {
        const std::string_view bytes(static_cast<const char*>(slice.data()), slice.size());
        const std::uint64_t before = body_.counted ? *body_.counted : 0;
        if (bytes.size() > body_.limit - std::min(before, body_.limit)) {
          ec = http::error::body_limit;
          return used;
        }
        if (body_.sink && !bytes.empty() && !(*body_.sink)(bytes)) {
          body_.stopped = true;
          ec = http::error::body_limit;
          return used;
        }
        used += bytes.size();
        if (body_.counted) *body_.counted += bytes.size();
      }
      ec = {};
      return used;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace request_reading

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "+" is a blank in a query, "%XX" a byte.
std::string decode_query_part(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return percent_decode(spaced);
}

QueryParams parse_query(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    std::string key = decode_query_part(pair.substr(0, equals));
    std::string value = equals == std::string_view::npos ? std::string() : decode_query_part(pair.substr(equals + 1));
    params.emplace(std::move(key), std::move(value));
  }
  return params;
}

}  // namespace

struct RequestReader::Parser {
  http::request_parser<request_reading::SinkBody> beast;
};

RequestReader::RequestReader(RequestReaderLimits limits) : limits_(limits), parser_(std::make_unique<Parser>()) {
  // The head's bounds are checked before the parser sees it; the body's
  // limit is set once the route is known.
  parser_->beast.header_limit(static_cast<std::uint32_t>(limits_.max_head + 4));
  // (Beast 1.74 takes "none" here as below every length.)
  parser_->beast.body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestReader::~RequestReader() = default;

std::optional<RequestRefusal> RequestReader::check_lines(std::string_view bytes) {
  for (std::size_t i = checked_; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (i > 0 && bytes[i - 1] == '\r' && c != '\n') return RequestRefusal{400, "malformed line ending"};
    if (i == line_start_ && !in_request_line_ && is_blank(c)) return RequestRefusal{400, "folded header line"};
    if (c != '\n') {
      if (i - line_start_ > limits_.max_line + 1) {
        if (in_request_line_) return RequestRefusal{414, "request target too long"};
        return RequestRefusal{431, "request header fields too large"};
      }
      continue;
    }
    if (i == 0 || bytes[i - 1] != '\r') return RequestRefusal{400, "malformed line ending"};
    const bool empty = i - line_start_ == 1;
    line_start_ = i + 1;
    if (empty && in_request_line_) return RequestRefusal{400, "malformed request line"};
    in_request_line_ = false;
    if (empty) {
      checked_ = i + 1;
      if (checked_ > limits_.max_head) return RequestRefusal{431, "request header fields too large"};
      return std::nullopt;
    }
  }
  checked_ = bytes.size();
  if (bytes.size() > limits_.max_head) return RequestRefusal{431, "request header fields too large"};
  return std::nullopt;
}

std::size_t RequestReader::put_head(std::string_view bytes) {
  if (head_done_ || failed()) return 0;
  if (auto refusal = check_lines(bytes)) {
    refusal_ = std::move(refusal);
    return 0;
  }
  // Not whole yet: the head ends with its empty line.
  if (checked_ < 4 || bytes.substr(checked_ - 4, 4) != "\r\n\r\n" || line_start_ != checked_) return 0;
  const std::string_view head = bytes.substr(0, checked_);

  // The framing is judged on the fields as sent, before the parser (which
  // refuses some of these itself, without saying why).
  std::vector<HeaderField> fields;
  for (std::size_t at = head.find("\r\n") + 2; at + 2 < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      refusal_ = RequestRefusal{400, "malformed header field"};
      return 0;
    }
    fields.push_back(HeaderField{line.substr(0, colon), text::trim_http_whitespace(line.substr(colon + 1))});
  }
  if (auto refusal = framing_refusal(fields)) {
    refusal_ = RequestRefusal{400, std::move(*refusal)};
    return 0;
  }
  const auto hosts =
      std::ranges::count_if(fields, [](const HeaderField& f) { return text::ascii_iequals(f.name, "Host"); });

  beast::error_code ec;
  auto& parser = parser_->beast;
  parser.eager(false);
  const std::size_t used = parser.put(boost::asio::const_buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done() || used != head.size()) {
    refusal_ = RequestRefusal{400, "malformed request"};
    return 0;
  }
  const auto& message = parser.get();
  if (message.version() != 11 && message.version() != 10) {
    refusal_ = RequestRefusal{400, "unsupported HTTP version"};
    return 0;
  }
  // Two Host fields may name two servers, and an HTTP/1.1 request must
  // name one: which one is meant is not guessed.
  if (hosts > 1 || (hosts == 0 && message.version() == 11)) {
    refusal_ = RequestRefusal{400, hosts > 1 ? "more than one Host header" : "missing Host header"};
    return 0;
  }
  if (auto refusal = target_refusal(std::string_view(message.target().data(), message.target().size()))) {
    refusal_ = RequestRefusal{400, std::string(*refusal)};
    return 0;
  }
  take_head();
  head_done_ = true;
  if (parser.is_done()) body_done_ = true;
  return used;
}

void RequestReader::take_head() {
  const auto& message = parser_->beast.get();
  request_.method = std::string(message.method_string());
  request_.target = std::string(message.target());
  request_.version = message.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
  for (const auto& field : message) request_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  // A target in absolute form names the server itself: its authority takes
  // the Host field's place, and the rest is read as the target.
  if (auto absolute = absolute_form(request_.target)) {
    std::string authority(absolute->authority);
    request_.headers.erase("Host");
    request_.headers.emplace("Host", std::move(authority));
    request_.target = std::move(absolute->origin_form);
  }
  const std::string_view target = request_.target;
  const auto query_at = target.find('?');
  // No target read has a fragment (`target_refusal`).
  request_.path = percent_decode(target.substr(0, query_at));
  if (query_at != std::string_view::npos) request_.params = parse_query(target.substr(query_at + 1));
  declared_length_ = parser_->beast.chunked() ? std::nullopt
                                              : std::optional<std::uint64_t>(parser_->beast.content_length().value_or(0));
  wants_close_ = !parser_->beast.keep_alive();
  if (auto expect = request_.headers.find("Expect"); expect != request_.headers.end())
    expects_continue_ = text::ascii_iequals(text::trim_http_whitespace(expect->second), "100-continue");
}

void RequestReader::set_body_limit(std::uint64_t bytes) {
  // A declared length past the limit is refused before a byte is read.
  if (declared_length_ && *declared_length_ > bytes && !failed()) {
    refusal_ = RequestRefusal{413, "length limit exceeded"};
    return;
  }
  // The parser counts what is left: chunk sizes are checked against it as
  // they arrive. The body counts what arrives against the whole limit.
  const std::uint64_t read = body_bytes_;
  parser_->beast.body_limit(bytes > read ? bytes - read : 0);
  parser_->beast.get().body().limit = bytes;
}

std::size_t RequestReader::put_body(std::string_view bytes, const BodySink& sink) {
  if (!head_done_ || body_done_ || failed()) return 0;
  auto& parser = parser_->beast;
  auto& body = parser.get().body();
  body.sink = &sink;
  body.counted = &body_bytes_;
  parser.eager(true);
  std::size_t used = 0;
  while (used < bytes.size() && !parser.is_done()) {
    beast::error_code ec;
    const std::size_t n = parser.put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (body.stopped) {
      stopped_ = true;
      break;
    }
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) {
      refusal_ = RequestRefusal{413, "length limit exceeded"};
      break;
    }
    if (ec) {
      refusal_ = RequestRefusal{400, "malformed chunked body"};
      break;
    }
    if (n == 0) break;
  }
  body.sink = nullptr;
  body.counted = nullptr;
  if (parser.is_done() && !failed() && !stopped_) body_done_ = true;
  // What is left is part of a chunk's size, extension or trailer line: it
  // may not grow past its bound.
  if (!body_done_ && !failed() && !stopped_ && bytes.size() - used > limits_.max_chunk_line)
    refusal_ = RequestRefusal{400, "chunk line too long"};
  return used;
}

}  // namespace velumi::rpc
