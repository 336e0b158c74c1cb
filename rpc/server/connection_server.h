#pragma once
// The server's connections, in front of the HTTP library's request parsing
// and routing. The library's own loop hands every connection to a fixed
// pool of workers and lets a client hold one for as long as it trickles
// header bytes, so a few hundred slow or idle clients freeze the server.
// Here each connection has a thread of its own, and what a client can hold
// is bounded:
//  - open connections, in total and per client address. A connection past
//    either cap takes the place of the one (of its address, for that cap)
//    that has been waiting on its client longest: idle between requests, or
//    stalled in a request's head or body. Connections whose requests are
//    being answered are never ended for it; when every place is held by
//    one, the new connection gets 503 and is closed at once;
//  - time: a request's line and headers must arrive within one deadline,
//    its body within another that grows with its declared length, and at a
//    minimum average rate once a grace time has passed; an idle connection
//    is closed after the keep-alive time; one read or write that makes no
//    progress for the I/O time-out ends the connection;
//  - bytes: a line of the head and the whole head are capped (431; 414 for
//    the request line). The cap on a line is below the library's own, so
//    that the server answers such a head itself.
// Requests on a connection are parsed and routed by the library
// (`process_request`), one after the other. A connection carries another
// request only when the server's handlers answered the last one and its
// body was read to exactly the byte where it ends: every other reply (one
// sent before the body was read whole, a chunked body's, a refusal the
// library writes itself) says "Connection: close" and ends it, and what the
// client sent after it is dropped unread. So no byte of a refused request
// is ever taken for a request of its own. A request whose body could be
// delimited in two ways is refused with 400 before it is routed
// (request_framing.h).
//
//   ConnectionServer server(limits);
//   server.serve(std::move(listening));  // blocks until stop()

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rpc/server/connection_limits.h"
#include "rpc/server/listening_socket.h"

namespace velumi::rpc {

// The socket of the connection whose request this thread is routing; -1
// on any other thread.
int current_client_socket();

class ConnectionServer : public httplib::Server {
 public:
  explicit ConnectionServer(ConnectionLimits limits);
  ~ConnectionServer() override;

  // Accepts and serves connections until `stop`; returns once every
  // connection has ended.
  void serve(ListeningSocket socket);
  // Ends accepting; idle connections close at once, requests in progress
  // finish (streamed replies end at their next write).
  void stop();
  bool serving() const { return serving_; }
  std::size_t open_connections() const;

  // The library's pre-routing handler, run after the server's own check of
  // the request's framing: a request refused there never reaches it.
  // (Hides the library's setter of the same name, which must not be called
  // on this class through a base reference.)
  ConnectionServer& set_pre_routing_handler(HandlerWithResponse handler);

  // On the thread that routes a request: its body must come at
  // `bytes_per_second` once the body's grace time has passed (instead of
  // the minimum rate), else the connection is cut off.
  static void hold_body_to_rate(std::uint64_t bytes_per_second);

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
  void run_connection(std::shared_ptr<Place> place, int port);
  void log_rarely(std::string_view message, const std::string& address);

  ConnectionLimits limits_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;  // an eventfd that ends the accept loop's wait

  HandlerWithResponse pre_routing_;
  // The connection whose request this thread is reading and routing.
  static thread_local Connection* reading_;

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t, std::less<>> per_address_;
  std::list<std::shared_ptr<Place>> places_;
  std::chrono::steady_clock::time_point last_logged_{};
};

}  // namespace velumi::rpc
