#pragma once
// The server's connections, in front of the HTTP library's request parsing
// and routing. The library's own loop hands every connection to a fixed
// pool of workers and lets a client hold one for as long as it trickles
// header bytes, so a few hundred slow or idle clients freeze the server.
// Here each connection has a thread of its own, and what a client can hold
// is bounded:
//  - open connections, in total and per client address (past either cap a
//    connection gets 503 and is closed at once);
//  - time: a request's line and headers must arrive within one deadline,
//    its body within another that grows with its declared length; an idle
//    connection is closed after the keep-alive time; one read or write that
//    makes no progress for the I/O time-out ends the connection.
// Requests on a connection are parsed and routed by the library
// (`process_request`), one after the other; a reply that says
// "Connection: close" ends its connection once it is written.
//
//   ConnectionServer server(limits);
//   server.serve(std::move(listening));  // blocks until stop()

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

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

 private:
  class Connection;

  bool admit(const std::string& address);
  void release(const std::string& address);
  void run_connection(int fd, std::string address, int port);

  ConnectionLimits limits_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;  // an eventfd that ends the accept loop's wait

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t open_ = 0;
  std::map<std::string, std::size_t, std::less<>> per_address_;
  std::chrono::steady_clock::time_point last_refusal_logged_{};
};

}  // namespace velumi::rpc
