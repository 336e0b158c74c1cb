#pragma once
// The request a route reads and the reply it fills, as the server's own
// connection handling (connection_server.h) parses and writes them. Header
// names compare without regard to case; a request's `params` are its query
// parameters, decoded once ("+" as a blank).
//
//   void handler(const HttpRequest& req, HttpResponse& res) {
//     if (!req.has_header("Content-Type")) return reply_text(res, 415, "...");
//     res.status = 200;
//     res.set_content(body, "application/json");
//   }
//
// A reply's body is one of: the bytes in `body`; a shared buffer or a file
// region written straight from where it lies (`set_shared_content`,
// `set_file_content`: large replies are never copied per connection); or a
// chunked stream that a provider writes bit by bit for as long as it
// likes (`set_chunked_content_provider`: event streams).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velumi::rpc {

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using HttpHeaders = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using QueryParams = std::multimap<std::string, std::string, std::less<>>;

struct HttpRequest {
  std::string method;
  // The target as sent ("/api/v1/x?y=1"), and its path percent-decoded.
  std::string target;
  std::string path;
  std::string version;
  HttpHeaders headers;
  QueryParams params;
  // Only for requests built in tests: the server hands bodies to routes
  // through the body reader.
  std::string body;
  std::string remote_addr;

  bool has_header(std::string_view name) const;
  // The first value of `name`, or `fallback`.
  std::string get_header_value(std::string_view name, std::string_view fallback = {}) const;
  bool has_param(std::string_view name) const;
  std::string get_param_value(std::string_view name) const;
};

// Where a streamed reply's provider writes. `write` and `done` return
// false once the client is gone or too slow; the provider then returns.
class DataSink {
 public:
  virtual ~DataSink() = default;
  virtual bool write(const char* data, std::size_t size) = 0;
  // Ends the stream; the provider is not called again.
  virtual void done() = 0;
  // Whether the client is still there (it has not closed its end).
  virtual bool is_writable() const = 0;
};

// Called again and again until it calls `sink.done()` or returns false
// (the connection ends then). `offset` is the bytes written so far.
using ContentProvider = std::function<bool(std::size_t offset, DataSink& sink)>;

// Bytes of a reply that stay where they are while they are written.
struct SharedContent {
  std::shared_ptr<const void> owner;  // keeps `data` alive
  const char* data = nullptr;
  std::size_t size = 0;
};

// A region of a file, read a slice at a time while it is written.
struct FileContent {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct HttpResponse {
  int status = -1;
  HttpHeaders headers;
  std::string body;
  std::optional<SharedContent> shared;
  std::optional<FileContent> file;
  ContentProvider chunked;
  // Kept until the reply has been written (a waiting place the reply's
  // writing still holds).
  std::shared_ptr<const void> held;

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name, std::string_view fallback = {}) const;
  // Replaces every value of `name`.
  void set_header(std::string_view name, std::string_view value);
  void set_content(std::string content, std::string_view content_type);
  void set_shared_content(SharedContent content, std::string_view content_type);
  void set_shared_content(std::shared_ptr<const std::string> content, std::string_view content_type);
  void set_shared_content(std::shared_ptr<const std::vector<std::uint8_t>> content, std::string_view content_type);
  void set_file_content(FileContent content, std::string_view content_type);
  void set_chunked_content_provider(std::string_view content_type, ContentProvider provider);

  // The reply's whole body when it has one of a known size (none for a
  // chunked stream): `body`, the shared bytes or the file's size.
  std::optional<std::uint64_t> content_size() const;
  // Drops whatever body the reply has.
  void clear_content();
};

// The standard reason phrase of `status` ("Not Found").
std::string_view status_reason(int status);

}  // namespace velumi::rpc
