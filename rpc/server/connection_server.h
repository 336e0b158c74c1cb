#pragma once
// The server's HTTP/1.1 connections: accepted, read and written here, each
// on a thread of its own. What a client can hold is bounded:
//  - open connections, in total and per client address. A connection past
//    either cap takes the place of the one (of its address, for that cap)
//    that has been waiting on its client longest: idle between requests,
//    stalled in a request's head or body, or stalled in a reply's write
//    because its client takes it slower than the minimum write rate (a
//    reply whose client keeps that rate only when no other connection
//    waits). Connections whose requests are being answered are never ended
//    for it; when every place is held by one, the new connection gets 503
//    and is closed at once;
//  - time: a request's line and headers must arrive within one deadline,
//    its body at its rate over the last grace time of waiting and within a
//    deadline that grows with its length at that rate (body_pace.h); an
//    idle connection is closed after the keep-alive time; a reply's client
//    must take bytes of it within the I/O time-out (plus the time the
//    minimum rate takes to free two segments) and keep within the grace
//    time of a minimum rate, a burst counting for the grace time at most,
//    else the connection ends (reply_pace.h);
//  - bytes: requests are read by `RequestReader` (request_reader.h) under
//    its line, head and chunk-line bounds; a body is read only when the
//    request's handler asks for it, under the limit it gives, as it arrives.
// A connection carries another request only when the handler's reply does
// not end it and the request's body was read to exactly the byte where it
// ends: every other reply says "Connection: close" and ends it, and what
// the client sent after it is dropped unread. So no byte of a refused
// request is ever taken for a request of its own.
//
//   ConnectionServer server(limits, handler);
//   server.serve(std::move(listening));  // blocks until stop()

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "rpc/server/connection_limits.h"
#include "rpc/server/http_message.h"
#include "rpc/server/listening_socket.h"
#include "rpc/server/request_reader.h"

namespace velumi::rpc {

// The socket of the connection whose request this thread is routing; -1
// on any other thread.
int current_client_socket();

// A request's body as its handler reads it.
class RequestBody {
 public:
  virtual ~RequestBody() = default;

  // Whether the request declares a body (a length above 0, or chunked).
  virtual bool present() const = 0;
  // Its declared length; none when chunked.
  virtual std::optional<std::uint64_t> declared_length() const = 0;

  enum class Outcome {
    complete,    // read to its end
    stopped,     // the sink stopped it
    over_limit,  // more than `limit` bytes
    failed,      // malformed, too slow, or the client went away
  };
  // Reads the body to its end (once), handing its bytes to `sink` as they
  // arrive; at most `limit` bytes.
  virtual Outcome read(std::uint64_t limit, const BodySink& sink) = 0;
  // Why the read failed ("chunk line too long").
  virtual std::string failure() const = 0;
  // The body from now on must come at `bytes_per_second` (instead of the
  // minimum rate), no more than the body's grace time behind it, else the
  // connection is cut off; its deadline grows with its length at that rate.
  virtual void hold_to_rate(std::uint64_t bytes_per_second) = 0;
};

// Answers one request: fills `res`, reading the body through `body` if it
// needs it.
using RequestHandler = std::function<void(const HttpRequest& req, HttpResponse& res, RequestBody& body)>;

class ConnectionServer {
 public:
  ConnectionServer(ConnectionLimits limits, RequestHandler handler);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  // Accepts and serves connections until `stop`; returns once every
  // connection has ended. An error when accepting fails for a reason other
  // than a stop or a passing shortage (descriptors, memory).
  Result<void> serve(ListeningSocket socket);
  // Ends accepting; idle connections close at once, requests in progress
  // finish (streamed replies end at their next write).
  void stop();
  bool serving() const { return serving_; }
  std::size_t open_connections() const;
  // Connections waiting on their client now (idle, or stalled in a request
  // or a reply): those whose places a connection over the caps may take.
  std::size_t waiting_on_client() const;

 private:
  class Connection;
  struct Place;

  // The new connection's place, or null when none can be made.
  std::shared_ptr<Place> admit(int fd, const std::string& address);
  // Ends the connection (of `address`, or of any address) that has waited
  // on its client longest; false when none is waiting.
  bool make_room_locked(const std::string* address);
  void forget_locked(std::list<std::shared_ptr<Place>>::iterator it);
  void release(const std::shared_ptr<Place>& place);
  void run_connection(std::shared_ptr<Place> place);
  void log_rarely(std::string_view message, const std::string& address);

  ConnectionLimits limits_;
  RequestHandler handler_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;  // an eventfd that ends the accept loop's wait

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t, std::less<>> per_address_;
  std::list<std::shared_ptr<Place>> places_;
  std::chrono::steady_clock::time_point last_logged_{};
};

}  // namespace velumi::rpc
