#include "rpc/server/reply_writing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/log/log.h"
#include "base/text/ascii.h"

namespace velumi::rpc {
namespace {

// A file is read into this much memory at a time, per connection.
constexpr std::size_t file_slice = 64 << 10;
// A body up to this size goes out in one write with the head.
constexpr std::size_t inline_body = 16 << 10;

bool is_framing_field(std::string_view name) {
  return text::ascii_iequals(name, "Connection") || text::ascii_iequals(name, "Keep-Alive") ||
         text::ascii_iequals(name, "Content-Length") || text::ascii_iequals(name, "Transfer-Encoding");
}

bool has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string reply_head(const HttpResponse& res, int status, bool close, bool chunked) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, status_reason(status));
  for (const auto& [name, value] : res.headers) {
    if (is_framing_field(name)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // Every refusal for want of room (connections, body budget, decodes)
  // says when to come back, as the 429s do.
  if (status == 503 && !res.has_header("Retry-After")) head += "Retry-After: 1\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  else if (!res.chunked && !has_no_body(status))
    head += fmt::format("Content-Length: {}\r\n", res.content_size().value_or(0));
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file's region, a slice at a time; false when the file is gone or
// shorter than the reply said (the connection ends: the head is out).
bool write_file(ClientSocket& socket, const FileContent& file) {
  FileDescriptor fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::array<char, file_slice> slice;
  std::uint64_t offset = file.offset;
  for (std::uint64_t left = file.size; left > 0;) {
    const ssize_t n = ::pread(fd.get(), slice.data(), std::min<std::uint64_t>(left, slice.size()),
                              static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!socket.write_all(std::string_view(slice.data(), static_cast<std::size_t>(n)))) return false;
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// A provider's stream as chunks of the chunked coding, or as it is when
// the connection's end ends it.
class StreamSink final : public DataSink {
 public:
  StreamSink(ClientSocket& socket, bool chunked) : socket_(socket), chunked_(chunked) {}

  bool write(const char* data, std::size_t size) override {
    if (failed_ || ended_) return false;
    if (size == 0) return true;
    written_ += size;
    if (!chunked_) {
      if (!socket_.write_all(std::string_view(data, size))) failed_ = true;
      return !failed_;
    }
    std::string chunk = fmt::format("{:x}\r\n", size);
    chunk.append(data, size);
    chunk += "\r\n";
    if (!socket_.write_all(chunk)) failed_ = true;
    return !failed_;
  }
  void done() override {
    if (failed_ || ended_) return;
    ended_ = true;
    if (chunked_ && !socket_.write_all("0\r\n\r\n")) failed_ = true;
  }
  bool is_writable() const override { return !failed_ && !socket_.peer_gone(); }

  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  std::size_t written() const { return written_; }

 private:
  ClientSocket& socket_;
  const bool chunked_;
  bool ended_ = false;
  bool failed_ = false;
  std::size_t written_ = 0;
};

void log_stream_failure(std::string_view error) {
  log::error("velumi_rpc::server", "streamed reply failed", {{"error", std::string(error)}});
}

bool write_stream(ClientSocket& socket, const ContentProvider& provider, bool chunked,
                  const std::atomic<bool>& stopping) {
  StreamSink sink(socket, chunked);
  while (!sink.ended()) {
    // A stopping server ends its streams at their next call.
    if (stopping) return false;
    try {
      if (!provider(sink.written(), sink) || sink.failed()) return false;
    } catch (const std::exception& e) {
      // The head is out: all that is left is to end the connection.
      log_stream_failure(e.what());
      return false;
    } catch (...) {
      log_stream_failure("unknown exception");
      return false;
    }
  }
  return true;
}

int reply_status(const HttpResponse& res) { return res.status == -1 ? 200 : res.status; }

}  // namespace

bool ends_by_closing(const HttpRequest& req, const HttpResponse& res) {
  return res.chunked && req.version != "HTTP/1.1" && !has_no_body(reply_status(res));
}

bool write_reply(ClientSocket& socket, const HttpRequest& req, HttpResponse& res, bool close,
                 const std::atomic<bool>& stopping) {
  const int status = reply_status(res);
  socket.begin_reply();
  // A status that has no body has no framing either: a 1xx or 204 never
  // says Transfer-Encoding (RFC 9112, section 6.1), whatever its handler
  // set up; its stream is never called.
  const bool chunked = res.chunked && !ends_by_closing(req, res) && !has_no_body(status);
  std::string head = reply_head(res, status, close, chunked);
  if (req.method == "HEAD" || has_no_body(status)) return socket.write_all(head);
  if (res.chunked) return socket.write_all(head) && write_stream(socket, res.chunked, chunked, stopping);
  if (res.shared) return socket.write_all(head) && socket.write_all(std::string_view(res.shared->data, res.shared->size));
  if (res.file) return socket.write_all(head) && write_file(socket, *res.file);
  if (res.body.size() <= inline_body) return socket.write_all(head + res.body);
  return socket.write_all(head) && socket.write_all(res.body);
}

}  // namespace velumi::rpc
