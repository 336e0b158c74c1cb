#pragma once
// The one HTTP client of every outside request the program makes (model and
// runtime downloads, and the providers and services that build on it), on
// libcurl.
//
// A request is sent through the retry layer: a reply 5xx, 408 or 429, a
// failure to connect and a time-out before the reply's head are transient,
// and the request is sent again after a jittered exponential wait (full
// jitter over 1 s × 2^n, at most 30 minutes), up to `max_retries` times.
// Only the exchange up to the head of the reply is retried, never the
// reading of a body. Each request may choose a stricter rule.
//
// Time-outs: `connect_timeout` to establish a connection; `read_timeout`
// without any byte arriving (headers or body) ends the request; and every
// request has a deadline on the whole exchange, `total_timeout` unless the
// request sets its own, so that a service dripping a byte now and then
// cannot hold a request (and whoever waits on it) for ever.
//
// A header whose name is not an HTTP token, or whose value holds a control
// character (a CR LF in a token from a service would start header lines of
// its own), is refused before anything is sent.
//
// Redirects are followed by the client itself (at most 10), so that an
// `Authorization` header never crosses to another origin, a 303 (and a 301
// or 302 after a POST) turns into a GET, and a caller may forbid them.
//
// Addresses appear in errors and log lines without their query
// (`display_url`). Every transfer has an easy handle of its own, and the
// transfers of one client share its open connections.
//
//   auto client = VELUMI_TRY_VALUE(build_http_client(settings));
//   auto reply = VELUMI_TRY_VALUE(client->send(HttpRequest::get(url)));
//   if (reply.status >= 400) ...

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/cancellation_token.h"
#include "base/sync/clock.h"

namespace velumi::runtime {

// The configuration's [http] values as the client uses them.
struct HttpSettings {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds read_timeout = std::chrono::seconds(300);
  std::uint32_t max_retries = 3;
  // The whole exchange of a request that sets no limit of its own (a 10 MiB
  // download range at 12 KiB/s still fits).
  std::chrono::milliseconds total_timeout = std::chrono::minutes(15);

  // From whole seconds; a time-out of 0 becomes 1 second.
  static HttpSettings from_seconds(std::uint64_t connect_timeout, std::uint64_t read_timeout,
                                   std::uint32_t max_retries);
};

// Which outcomes a request is sent again for.
enum class RetryRule : std::uint8_t {
  transient,     // 5xx, 408, 429; failing to connect; a time-out or a dropped connection before the head
  connect_only,  // only when no connection could be made: the server never saw the request
  // A request that may cost money once served (a paid translation): sent
  // again only when the server surely did not act on it, a failure to
  // connect or a 408 or 429 reply; a 5xx, a time-out or a connection lost
  // after sending ends it. It goes out on a new connection, since libcurl
  // itself re-sends a request whose reused connection closed without a reply.
  unserved,
  never,
};

// Header lines in the order received; names compare without letter case.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);
  // Replaces every line of that name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent as it is, with its length; a string body can always be sent again.
  std::optional<std::string> body;
  RetryRule retry = RetryRule::transient;
  std::optional<std::uint32_t> max_retries;  // the client's count when absent
  bool follow_redirects = true;
  std::optional<std::string> user_agent;  // the client's when absent
  // A limit on the whole exchange, retries and waits included; the client's
  // `total_timeout` when absent.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Cancelling it abandons the request (and any wait before a retry).
  std::optional<sync::CancellationToken> cancel;

  static HttpRequest get(std::string url);
  static HttpRequest head(std::string url);
  // A JSON body with "Content-Type: application/json".
  static HttpRequest post_json(std::string url, std::string body);
  // An "application/x-www-form-urlencoded" body of the fields, in order.
  static HttpRequest post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields);
};

// The URL standard's application/x-www-form-urlencoded serializer:
// "a=1&b=x+y~" becomes "a=1&b=x+y%7E" for the pair ("b", "x y~"): the UTF-8
// bytes of each name and value, ASCII letters, digits and "*-._" kept, space
// as "+", every other byte percent-encoded in upper-case hex.
std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields);
// One name or value as `encode_form` writes it.
std::string form_urlencode(std::string_view text);
// "%XX" for every byte but RFC 3986's unreserved ones, so that a text placed
// in an address's path or query cannot change its structure.
std::string percent_encode(std::string_view text);

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  std::string url;  // after redirects
};

struct HttpResponse : HttpResponseHead {
  std::string body;

  // The body as UTF-8 text, decoded by its byte-order mark or the
  // Content-Type's charset (default UTF-8); bytes that do not decode
  // become U+FFFD.
  std::string text() const;
};

enum class HttpFailureKind : std::uint8_t {
  connect,    // no connection could be made (after the retries)
  timeout,    // a time-out before the reply's head, or the request's own limit
  exchange,   // any other failure before the reply's head
  body,       // the reply's head arrived, reading its body failed
  cancelled,  // the request's token was cancelled
  sink,       // the caller's body sink refused the reply
  refused,    // the request itself cannot go out as it is (a header with a line break): nothing was sent
};

struct HttpFailure {
  HttpFailureKind kind;
  Error error;
};

template <class T>
using HttpResult = std::expected<T, HttpFailure>;

// Where `HttpClient::stream` delivers the final reply. `on_head` sees the
// head before any byte of the body; an error from either callback ends the
// transfer, and `stream` returns it as a `sink` failure.
struct BodySink {
  std::function<Result<void>(const HttpResponseHead&)> on_head;
  std::function<Result<void>(std::string_view chunk)> on_data;
};

// What tests replace so that retries neither wait nor draw at random.
struct HttpClientOptions {
  const sync::Clock* clock = nullptr;    // the system clock when null
  std::function<double()> random;        // uniform in [0, 1); a process-wide generator when empty
  std::string user_agent;                // "velumi-runtime/<version>" when empty
};

class HttpClient {
 public:
  HttpClient(HttpSettings settings, HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole body of the final reply. Any
  // status is a reply; the caller checks it.
  Result<HttpResponse> send(const HttpRequest& request) const;

  // Sends the request and streams the final reply's body into `sink`.
  HttpResult<HttpResponseHead> stream(const HttpRequest& request, const BodySink& sink) const;

  const HttpSettings& settings() const { return settings_; }
  const std::string& user_agent() const { return options_.user_agent; }

  // The bound of the wait before retry `n` (counted from 0): 1 s × 2^n, at most 1800 s.
  static std::chrono::milliseconds retry_bound(std::uint32_t n);

 private:
  struct Connections;
  struct Attempt;

  HttpResult<HttpResponseHead> attempt(const HttpRequest& request, const BodySink& sink, bool may_retry_status,
                                       std::optional<sync::Clock::TimePoint> deadline, bool& retry_status) const;
  double draw() const;

  HttpSettings settings_;
  HttpClientOptions options_;
  std::unique_ptr<Connections> connections_;
};

// The shared client that `Downloads` holds. Fails only when
// libcurl cannot be set up.
Result<std::shared_ptr<HttpClient>> build_http_client(HttpSettings settings, HttpClientOptions options = {});

// "velumi-runtime/<major.minor.patch>".
std::string runtime_user_agent();
// The program's version, "major.minor.patch".
std::string_view program_version();

}  // namespace velumi::runtime
