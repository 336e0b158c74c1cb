#pragma once
// For a handler whose work waits on something slow (a request to an outside
// service): a token cancelled as soon as the client of the request this
// thread is routing hangs up, so that the work stops when nobody waits for
// its answer any more and the connection's thread is free again.
//
//   ClientHangup hangup;                       // watches from here …
//   auto login = app.codex_sign_in(hangup.token());
//                                              // … to the end of the scope
//
// A client counts as gone when it closes its end of the connection (a
// client that only half-closes after its request counts as gone too). Off a
// connection's thread (a handler called directly) the token is never
// cancelled.

#include <thread>

#include "base/sync/cancellation_token.h"

namespace velumi::rpc {

class ClientHangup {
 public:
  ClientHangup();
  ~ClientHangup();
  ClientHangup(const ClientHangup&) = delete;
  ClientHangup& operator=(const ClientHangup&) = delete;

  const sync::CancellationToken& token() const { return token_; }

 private:
  sync::CancellationToken token_;
  int wake_fd_ = -1;  // ends the watch when the handler is done
  std::thread watcher_;
};

}  // namespace velumi::rpc
