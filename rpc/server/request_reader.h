#pragma once
// Reads one HTTP/1.1 request from the bytes a connection received, with no
// socket of its own (the connection feeds it; a fuzz target feeds it too).
// The head is checked line by line as it arrives, then parsed by Boost.Beast's
// strict request parser; the body is parsed by the same parser and handed to
// a sink as it arrives, never buffered here.
//
// Bounds, each holding as the bytes arrive:
//  - the request line (414) and each header line (431) are at most
//    `max_line` bytes, the head at most `max_head` (431);
//  - a line ends with CR LF: a bare LF, a folded header line (one that
//    starts with a blank), a field name that is not a token and an
//    ambiguous framing (request_framing.h) are refused with 400, and so
//    is a request with two Host fields, or an HTTP/1.1 one with none;
//  - a target is a path, an "http://" URL or "*", with no fragment (400
//    otherwise); one in absolute form is read as its path, and its
//    authority as the Host (request_authority.h; whether that is a host
//    and port the server judges, as it does a Host field);
//  - a chunked body's size, extension and trailer lines are at most
//    `max_chunk_line` bytes each (400), and its chunks count against the
//    body's limit as their sizes arrive (413); a declared length past the
//    limit is refused as the limit is set (413), and no byte past it ever
//    reaches the sink;
//  - nothing is decompressed: the body's bytes are the ones sent.
//
//   RequestReader reader(limits);
//   std::size_t used = reader.put_head(bytes);        // until head_done() or failed()
//   reader.set_body_limit(route_limit);
//   used = reader.put_body(more, sink);               // until body_done() or failed()

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/server/http_message.h"

namespace velumi::rpc {

struct RequestReaderLimits {
  std::size_t max_line = (8 << 10) - 1;
  std::size_t max_head = 256 << 10;
  std::size_t max_chunk_line = 4 << 10;
};

// Why a request cannot be read: the reply's status and message; the
// connection ends after it.
struct RequestRefusal {
  int status = 400;
  std::string message;
};

// Takes body bytes in order; false stops the reading.
using BodySink = std::function<bool(std::string_view bytes)>;

class RequestReader {
 public:
  explicit RequestReader(RequestReaderLimits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes bytes of the head; gives how many it used (all of the head once
  // it is complete, none before). Call again with those bytes and more
  // while neither `head_done()` nor `failed()`.
  std::size_t put_head(std::string_view bytes);
  bool head_done() const { return head_done_; }

  // The request, once its head is done.
  const HttpRequest& request() const { return request_; }
  HttpRequest& request() { return request_; }
  // The body's declared length: 0 without one, none when chunked.
  std::optional<std::uint64_t> declared_length() const { return declared_length_; }
  bool has_body() const { return !declared_length_ || *declared_length_ > 0; }
  // Whether the client asked for the connection to end after this request
  // (or speaks HTTP/1.0).
  bool wants_close() const { return wants_close_; }
  bool expects_continue() const { return expects_continue_; }

  // The most the body may hold; past it the reading fails with 413, at
  // once when the declared length is longer.
  void set_body_limit(std::uint64_t bytes);
  // Takes bytes of the body, handing what they carry to `sink`; gives how
  // many it used. Bytes not used (a chunk line not yet whole) must be given
  // again with more.
  std::size_t put_body(std::string_view bytes, const BodySink& sink);
  bool body_done() const { return body_done_; }
  // The sink stopped the reading.
  bool stopped() const { return stopped_; }
  // The body bytes handed to the sink so far.
  std::uint64_t body_bytes() const { return body_bytes_; }

  bool failed() const { return refusal_.has_value(); }
  const std::optional<RequestRefusal>& refusal() const { return refusal_; }

 private:
  struct Parser;

  // The line checks on the head as it stands; none while it may go on.
  std::optional<RequestRefusal> check_lines(std::string_view bytes);
  void take_head();

  RequestReaderLimits limits_;
  std::unique_ptr<Parser> parser_;
  HttpRequest request_;
  std::size_t checked_ = 0;  // bytes of the head whose lines were checked
  std::size_t line_start_ = 0;
  bool in_request_line_ = true;
  bool head_done_ = false;
  bool body_done_ = false;
  bool stopped_ = false;
  bool wants_close_ = false;
  bool expects_continue_ = false;
  std::optional<std::uint64_t> declared_length_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::optional<RequestRefusal> refusal_;
};

}  // namespace velumi::rpc
