#pragma once
// Writes a reply on a client's socket: the head, then the body from where
// it lies (the reply's own bytes, a shared buffer, a file read a slice at a
// time) or, for a chunked stream, what its provider writes until it ends.
// A reply to HEAD carries no body; a 1xx, 204 or 304 one neither a body
// nor a field that frames one (no Content-Length, no Transfer-Encoding),
// even when its handler set up a stream. "Connection: close" is written
// when the connection ends after the reply, and is the only Connection
// header.

#include <atomic>

#include "rpc/server/client_socket.h"
#include "rpc/server/http_message.h"

namespace velumi::rpc {

// Whether the reply is a stream that the end of the connection ends: an
// HTTP/1.0 client knows no chunked coding. The connection closes after it.
bool ends_by_closing(const HttpRequest& req, const HttpResponse& res);

// False when the reply could not be written whole (a stream's provider
// threw included): the connection ends.
bool write_reply(ClientSocket& socket, const HttpRequest& req, HttpResponse& res, bool close,
                 const std::atomic<bool>& stopping);

}  // namespace velumi::rpc
