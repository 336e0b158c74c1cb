#pragma once
// A loopback HTTP/1.1 server for tests of everything that talks to an
// outside service (downloads, the hub, providers, the account service,
// fonts). It binds 127.0.0.1 on a port of its own (or a given one), keeps
// connections alive, answers each request on the connection's thread, and
// logs every request it received.
//
// Handlers write the reply themselves, so a test can send anything:
// a plain reply, a head with hand-made headers, a chunked body, server-sent
// events, a body that stalls or stops half-way, a redirect.
//
//   velumi::testing::FakeHttpServer server;
//   server.serve_file("/f.bin", velumi::testing::FakeFile::of(bytes));   // HEAD, GET, Range → 206
//   server.script("/f.bin", {503, 503});                          // the next two requests answer 503
//   server.on("GET", "/stall", [](const FakeRequest&, FakeResponse& r) {
//     r.send_head(200, {{"Content-Length", "10"}});
//     r.write("12345");
//     r.stall();                                                  // until the client or the server gives up
//   });
//   client.send(HttpRequest::get(server.url() + "/f.bin"));
//   EXPECT_EQ(server.count("GET", "/f.bin"), 3);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velumi::testing {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;
  HeaderLines headers;
  std::string body;

  // The first value of a header, by name without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// The connection a handler answers on. Every write goes out at once.
class FakeResponse {
 public:
  // A whole reply; a Content-Length is added unless `headers` has one (or a
  // Transfer-Encoding), so a test can also send a wrong one.
  void send(int status, const HeaderLines& headers, std::string_view body);
  void send(int status, std::string_view body = {}) { send(status, {}, body); }
  // Status line and headers only, exactly as given.
  void send_head(int status, const HeaderLines& headers);
  // Raw bytes on the connection.
  void write(std::string_view bytes);
  // One chunk of a "Transfer-Encoding: chunked" body; `end_chunks` ends it.
  void write_chunk(std::string_view data);
  void end_chunks();
  // One server-sent event frame ("event: …\ndata: …\n\n"), as a chunk.
  void write_event(std::string_view data, std::string_view event = {}, std::string_view id = {});
  // Waits (up to the server's stop) without writing.
  void pause(std::chrono::milliseconds duration);
  // `bytes` one at a time, `every` apart (a service that drips its answer),
  // until all are written, the client has gone or the server stops.
  void drip(std::string_view bytes, std::chrono::milliseconds every);
  // Waits until the client closes the connection or the server stops.
  void stall();
  // Ends the connection after what was written.
  void close();

  bool closed() const { return closed_; }
  bool head_sent() const { return head_sent_; }

 private:
  friend class FakeHttpServer;
  FakeResponse(int fd, const std::atomic<bool>& stopping, bool head_request)
      : fd_(fd), stopping_(stopping), head_request_(head_request) {}

  int fd_;
  const std::atomic<bool>& stopping_;
  bool head_request_;
  bool closed_ = false;
  bool head_sent_ = false;
};

using FakeHandler = std::function<void(const FakeRequest&, FakeResponse&)>;

// The content of a served file, made on demand so that large files need no memory.
struct FakeFile {
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, std::span<char> out)> fill;
  HeaderLines headers;  // sent with every reply of the file (ETag, x-repo-commit, …)
  bool honour_range = true;  // false: every GET gets the whole file with 200

  static FakeFile of(std::string bytes, HeaderLines headers = {});
  // `size` bytes of a fixed pseudo-random pattern (`pattern_bytes` gives the same bytes).
  static FakeFile pattern(std::uint64_t size, HeaderLines headers = {});
};

// The bytes of `FakeFile::pattern` from `offset`.
std::string pattern_bytes(std::uint64_t offset, std::size_t length);

// Answers HEAD and GET of `file` (a Range of one span gets 206 with
// Content-Range, a span past the end 416).
void serve_file_request(const FakeRequest& request, FakeResponse& response, const FakeFile& file);

class FakeHttpServer {
 public:
  // Port 0: the system picks one.
  explicit FakeHttpServer(std::uint16_t port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string url() const;

  // `method` "" answers every method. A later registration of the same
  // method and path replaces the earlier one. Unknown paths answer 404.
  void on(std::string method, std::string path, FakeHandler handler);
  void serve_file(std::string path, FakeFile file);
  // The next requests of `path` answer these statuses (empty bodies), one
  // each, before its handler answers again.
  void script(std::string path, std::vector<int> statuses);
  // A 302 to `location` for every method.
  void redirect(std::string path, std::string location, int status = 302);

  std::vector<FakeRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_log();

  // Closes the listening socket and every connection, and joins all threads.
  void stop();

 private:
  void accept_loop();
  void serve_connection(int fd);
  void dispatch(const FakeRequest& request, FakeResponse& response);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, FakeHandler> handlers_;
  std::map<std::string, std::deque<int>> scripts_;
  std::vector<FakeRequest> log_;
  std::list<std::thread> connections_;
  std::vector<int> open_fds_;
};

}  // namespace velumi::testing
