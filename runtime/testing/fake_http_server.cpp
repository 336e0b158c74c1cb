/*
 * Runs a small HTTP/1.1 server on the loopback address so that client code can be tested over real
 * sockets. One thread accepts connections and gives each its own thread, which reads requests in
 * turn, logs them and hands them to dispatch. A handler answers through FakeResponse, which can
 * also drip, stall or cut the connection. One mutex guards the handlers, scripts, log and
 * connection lists; stop() raises a flag, shuts the sockets down to wake blocked threads, then
 * joins them.
 */
#include "runtime/testing/fake_http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace velumi::testing {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for a negative char other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view reason_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool has_header(const HeaderLines& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equals_ignoring_case(h.first, name); });
}

// The bytes of the pattern at one offset: a cheap mix of the offset, the
// same whatever range it is read through.
char pattern_byte(std::uint64_t offset) {
  // Eight neighbouring offsets share one mixed word. Offset 10 uses word 10 / 8 = 1 and shifts it
  // by 8 * (10 % 8) = 16 bits; offsets 0 to 7 are zero bytes, since word 0 multiplies to 0.
  std::uint64_t x = (offset / 8) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<char>(x >> (8 * (offset % 8)));
}

// Reads until `buffer` holds "\r\n\r\n"; false when the connection ends first.
bool read_head(int fd, std::string& buffer, std::size_t& head_end) {
  for (;;) {
    // Searched before receiving, because the buffer may already hold the next request, read along
    // with the previous one.
    auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      head_end = end + 4;
      return true;
    }
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A peer that sends no blank line is dropped once more than 1 MiB has piled up.
    if (buffer.size() > (1 << 20)) return false;
  }
}

// Accepts one range with a start: "bytes=100-199" gives 100 and 199, "bytes=100-" gives 100 and no
// end. Lists and suffix forms such as "bytes=-500" give none.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(std::string_view value) {
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::uint64_t first = 0;
  auto [e1, r1] = std::from_chars(value.data(), value.data() + dash, first);
  // Comparing the end pointer rejects a number with trailing characters, such as "12x".
  if (r1 != std::errc() || e1 != value.data() + dash) return std::nullopt;
  std::string_view rest = value.substr(dash + 1);
  if (rest.empty()) return std::make_pair(first, std::optional<std::uint64_t>());
  std::uint64_t last = 0;
  auto [e2, r2] = std::from_chars(rest.data(), rest.data() + rest.size(), last);
  if (r2 != std::errc() || e2 != rest.data() + rest.size()) return std::nullopt;
  return std::make_pair(first, std::optional<std::uint64_t>(last));
}

}  // namespace

// Returns the first match when a header is repeated; the case of the name does not matter.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_ignoring_case(key, name)) return value;
  return std::nullopt;
}

void FakeResponse::write(std::string_view bytes) {
  while (!bytes.empty() && !closed_) {
    // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
    // into an error return instead of a SIGPIPE that would end the process; the failure shows up
    // in closed().
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void FakeResponse::send_head(int status, const HeaderLines& headers) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_text(status));
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  head_sent_ = true;
  write(head);
}

void FakeResponse::send(int status, const HeaderLines& headers, std::string_view body) {
  HeaderLines all = headers;
  // Without a length or chunked framing, a client on a kept-alive connection could not tell where
  // the body ends.
  if (!has_header(all, "Content-Length") && !has_header(all, "Transfer-Encoding"))
    all.emplace_back("Content-Length", std::to_string(body.size()));
  send_head(status, all);
  // A HEAD reply still announces the length of the body it leaves out.
  if (!head_request_) write(body);
}

void FakeResponse::write_chunk(std::string_view data) {
  // A chunk of size zero would mark the end of the body, so empty data sends nothing. Sizes are
  // hexadecimal: 26 bytes are announced as "1a".
  if (data.empty()) return;
  write(fmt::format("{:x}\r\n", data.size()));
  write(data);
  write("\r\n");
}

void FakeResponse::end_chunks() { write("0\r\n\r\n"); }

// Sends one event as one chunk, so the head must already have announced chunked encoding. Data is
// split at newlines: "a\nb" becomes "data: a" and "data: b", and the blank line after them ends
// the event.
void FakeResponse::write_event(std::string_view data, std::string_view event, std::string_view id) {
  std::string frame;
  if (!event.empty()) frame += fmt::format("event: {}\n", event);
  if (!id.empty()) frame += fmt::format("id: {}\n", id);
  std::size_t start = 0;
  for (;;) {
    auto end = data.find('\n', start);
    frame += fmt::format("data: {}\n", data.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  frame += "\n";
  write_chunk(frame);
}

void FakeResponse::pause(std::chrono::milliseconds duration) {
  auto until = std::chrono::steady_clock::now() + duration;
  // Sleeps in slices of at most 10 ms so that a stop is noticed soon, even within a long pause.
  while (!stopping_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
}

void FakeResponse::drip(std::string_view bytes, std::chrono::milliseconds every) {
  // The pause also follows the last byte: 5 bytes at 20 ms take about 100 ms.
  for (std::size_t i = 0; i < bytes.size() && !closed_ && !stopping_; ++i) {
    write(bytes.substr(i, 1));
    pause(every);
  }
}

// Holds the connection open without sending until the peer hangs up or the server stops, then
// marks it closed so that serve_connection drops it.
void FakeResponse::stall() {
  while (!stopping_ && !closed_) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    // The 20 ms timeout lets the loop look at stopping_ again while the peer is silent.
    int ready = ::poll(&p, 1, 20);
    if (ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) closed_ = true;
    if (ready > 0 && (p.revents & POLLIN)) {
      char byte;
      // Peeking leaves the byte unread, and a result of 0 means the peer has finished. While
      // unread data waits, poll returns at once, so the short sleep keeps the loop from spinning.
      if (::recv(fd_, &byte, 1, MSG_PEEK) <= 0) closed_ = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  closed_ = true;
}

void FakeResponse::close() {
  // Shuts down without closing: serve_connection owns the descriptor and closes it after the
  // handler returns.
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
  closed_ = true;
}

FakeFile FakeFile::of(std::string bytes, HeaderLines headers) {
  // Copies of the FakeFile share these bytes through the captured pointer. `fill` checks no
  // bounds, so offset plus length must stay within `size`.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  FakeFile file;
  file.size = shared->size();
  file.fill = [shared](std::uint64_t offset, std::span<char> out) {
    std::memcpy(out.data(), shared->data() + offset, out.size());
  };
  file.headers = std::move(headers);
  return file;
}

FakeFile FakeFile::pattern(std::uint64_t size, HeaderLines headers) {
  FakeFile file;
  file.size = size;
  // Bytes are computed on request, so even a very large file takes no memory for its content.
  file.fill = [](std::uint64_t offset, std::span<char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(offset + i);
  };
  file.headers = std::move(headers);
  return file;
}

// Gives the same bytes as a FakeFile::pattern file at that offset, so a test can check a partial
// download without the rest.
std::string pattern_bytes(std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = pattern_byte(offset + i);
  return out;
}

void serve_file_request(const FakeRequest& request, FakeResponse& response, const FakeFile& file) {
  std::uint64_t first = 0;
  // `last` is inclusive; the test for an empty file keeps 0 - 1 from wrapping round.
  std::uint64_t last = file.size == 0 ? 0 : file.size - 1;
  int status = 200;
  HeaderLines headers = file.headers;
  auto range = request.header("Range");
  if (range && file.honour_range && request.method == "GET") {
    auto span = parse_range(*range);
    // An unparsable range and a start at or past the end both get 416 with the file's size. With
    // an empty file, any range request ends here.
    if (!span || span->first >= file.size) {
      headers.emplace_back("Content-Range", fmt::format("bytes */{}", file.size));
      response.send(416, headers, {});
      return;
    }
    first = span->first;
    // The end is clipped to the file: with 1000 bytes, "bytes=900-1999" gives 900 to 999, a length
    // of 100 and "bytes 900-999/1000".
    last = std::min(span->second.value_or(file.size - 1), file.size - 1);
    status = 206;
    headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, file.size));
  }
  const std::uint64_t length = file.size == 0 ? 0 : last - first + 1;
  headers.emplace_back("Content-Length", std::to_string(length));
  headers.emplace_back("Accept-Ranges", "bytes");
  response.send_head(status, headers);
  if (request.method == "HEAD") return;
  std::string buffer;
  // Sends blocks of up to 1 MiB, so memory use does not grow with the file, and stops early once
  // the peer is gone.
  for (std::uint64_t offset = first; offset < first + length && !response.closed();) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, first + length - offset));
    buffer.resize(n);
    file.fill(offset, buffer);
    response.write(buffer);
    offset += n;
  }
}

FakeHttpServer::FakeHttpServer(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(fmt::format("fake HTTP server: cannot listen on port {}: {}", port, std::strerror(errno)));
  }
  // With port 0 the system picks a free port, so the real one is read back from the socket.
  socklen_t length = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and port_ is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeHttpServer::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(mutex_);
  // An empty method stands for any method. Registering the same pair again replaces the earlier
  // handler.
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::serve_file(std::string path, FakeFile file) {
  // dispatch copies the handler for a request; sharing the file keeps that copy cheap.
  auto shared = std::make_shared<const FakeFile>(std::move(file));
  on("", std::move(path), [shared](const FakeRequest& request, FakeResponse& response) {
    serve_file_request(request, response, *shared);
  });
}

void FakeHttpServer::script(std::string path, std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[std::move(path)];
  // Adds to the statuses still waiting. After {503, 503}, two requests for the path get 503 and
  // the third reaches its handler, whatever their methods.
  queue.insert(queue.end(), statuses.begin(), statuses.end());
}

void FakeHttpServer::redirect(std::string path, std::string location, int status) {
  on("", std::move(path), [location = std::move(location), status](const FakeRequest&, FakeResponse& response) {
    response.send(status, {{"Location", location}}, {});
  });
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t FakeHttpServer::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  // An empty method counts requests of any method; the path is compared without its query.
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const FakeRequest& r) {
    return (method.empty() || r.method == method) && r.path == path;
  }));
}

void FakeHttpServer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void FakeHttpServer::stop() {
  // Later calls return at once, which lets a test call stop() before the destructor does.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the lists below are read, so no new connection can be added after they are
  // taken.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are taken out under the lock but joined after its release: an ending connection
    // needs the mutex to remove its descriptor, and would otherwise deadlock with the join.
    threads.swap(connections_);
  }
  for (auto& thread : threads) thread.join();
}

void FakeHttpServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // These errors concern one call or one peer, so accepting goes on; other errors end the
      // loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Small writes go out at once instead of being merged, which keeps dripped bytes and events
    // apart in time.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The descriptor and its thread are recorded under one lock. A finished thread stays in the
    // list until stop() joins it.
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void FakeHttpServer::serve_connection(int fd) {
  // Outlives a single request, because one read may also bring the start of the next.
  std::string buffer;
  while (!stopping_) {
    std::size_t head_end = 0;
    if (!read_head(fd, buffer, head_end)) break;
    FakeRequest request;
    // A view into `buffer` without the closing blank line; what is needed from it must be copied
    // before the erase below.
    std::string_view head(buffer.data(), head_end - 4);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto s1 = request_line.find(' ');
    // The target lies between the first and last space: "GET /a?x=1 HTTP/1.1" gives target
    // "/a?x=1", path "/a" and query "x=1". With fewer than two spaces the connection is dropped.
    auto s2 = request_line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) break;
    request.method = std::string(request_line.substr(0, s1));
    request.target = std::string(request_line.substr(s1 + 1, s2 - s1 - 1));
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 2);
    }
    buffer.erase(0, head_end);
    std::size_t body_length = 0;
    if (auto length = request.header("Content-Length")) body_length = std::stoull(*length);
    while (buffer.size() < body_length) {
      char chunk[8192];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // The peer left in the middle of the body; the request is neither logged nor answered.
    if (buffer.size() < body_length) break;
    request.body = buffer.substr(0, body_length);
    buffer.erase(0, body_length);
    {
      // Logged before the handler runs, so a test can see a request whose reply is still stalled.
      std::lock_guard lock(mutex_);
      log_.push_back(request);
    }
    FakeResponse response(fd, stopping_, request.method == "HEAD");
    dispatch(request, response);
    // A handler that sends no head ends the connection, so the client sees it close without a
    // reply.
    if (response.closed() || !response.head_sent()) break;
    if (auto connection = request.header("Connection"); connection && equals_ignoring_case(*connection, "close"))
      break;
  }
  {
    // Removed from the list before it is closed: the system may reuse the number, and stop() could
    // then shut down an unrelated socket.
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A waiting scripted status wins, then a handler for the exact method, then one for any method,
// and last a 404. The handler is copied under the lock and run without it, so it may take its time
// or call back into the server.
void FakeHttpServer::dispatch(const FakeRequest& request, FakeResponse& response) {
  FakeHandler handler;
  std::optional<int> scripted;
  {
    std::lock_guard lock(mutex_);
    if (auto queue = scripts_.find(request.path); queue != scripts_.end() && !queue->second.empty()) {
      scripted = queue->second.front();
      queue->second.pop_front();
    } else if (auto exact = handlers_.find({request.method, request.path}); exact != handlers_.end()) {
      handler = exact->second;
    } else if (auto any = handlers_.find({"", request.path}); any != handlers_.end()) {
      handler = any->second;
    }
  }
  if (scripted) return response.send(*scripted, {});
  if (!handler) return response.send(404, "not found");
  handler(request, response);
}

}  // namespace velumi::testing
