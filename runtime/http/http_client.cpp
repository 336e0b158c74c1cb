/*
 * Sends HTTP requests through libcurl and adds its own redirects, retries and time-outs on top.
 * `send` collects a body through `stream`, which checks the headers, sets the overall deadline and
 * loops over `attempt`; `attempt` follows redirects, with one easy handle per hop. During a hop
 * the callbacks in `Attempt` record why a transfer is stopped, and `attempt` reads that reason
 * before libcurl's own code. Open connections are pooled in `Connections` across calls, under its
 * locks, while request state is copied per attempt. A sink gets data from one attempt at most,
 * because failures after an accepted head are not retried.
 */
#include "runtime/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <random>

#include "base/log/log.h"
#include "base/text/ascii.h"
#include "runtime/http/body_text.h"
#include "runtime/http/url.h"

#ifndef VELUMI_VERSION
#define VELUMI_VERSION "0.0.0"
#endif

namespace velumi::runtime {
namespace {

constexpr std::string_view kHttpClientLog = "velumi_runtime::http";
constexpr int kMaxRedirects = 10;
constexpr std::chrono::seconds kMaxRetryBound{1800};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Also drops the CR LF at the end, because header lines arrive from libcurl with their line
// ending; a blank line thus trims to nothing, which `on_header` takes as the end of the head.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// 408 and 429 count whatever the flag says, 5xx only with `server_errors`: a 503 is retryable for
// a request under the transient rule but not under the unserved one.
bool is_retryable_status(int status, bool server_errors) {
  return status == 408 || status == 429 || (server_errors && status >= 500 && status <= 599);
}
bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A value with a control character other than tab would not stay one line.
bool is_field_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Why `request`'s header lines cannot be sent as they are; none when they can.
// The value is never quoted: it may be a credential.
std::optional<std::string> malformed_header(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers.lines()) {
    if (name.empty() || !std::ranges::all_of(name, text::is_http_token_char))
      return std::string("a header name is not an HTTP token");
    if (!is_field_value(value)) return fmt::format("the value of header `{}` holds a control character", name);
  }
  if (request.user_agent && !is_field_value(*request.user_agent))
    return std::string("the value of header `User-Agent` holds a control character");
  return std::nullopt;
}

// Owns the list, which libcurl reads but neither copies nor frees, so it must live until the
// transfer has ended. `curl_slist_append` copies the line, so the caller's string may be a
// temporary.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

HttpSettings HttpSettings::from_seconds(std::uint64_t connect_timeout, std::uint64_t read_timeout,
                                        std::uint32_t max_retries) {
  // The upper limit keeps the step to milliseconds in range: 1'000'000'000 s is 10^12 ms, while an
  // unclamped 64-bit value could overflow when multiplied by 1000.
  auto seconds = [](std::uint64_t s) {
    // A time-out of 0 would mean "none" to the transport: the smallest real one is 1 s.
    return std::chrono::milliseconds(std::chrono::seconds(std::clamp<std::uint64_t>(s, 1, 1'000'000'000)));
  };
  return HttpSettings{seconds(connect_timeout), seconds(read_timeout), max_retries};
}

void HttpHeaders::add(std::string name, std::string value) { lines_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
  // Removal comes first, while `name` still holds its text, and takes out every line of that name
  // in any letter case, so one line remains after `add`.
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(lines_, [&](const auto& line) { return equals_ignoring_case(line.first, name); });
}

// Returns the first match when a name occurs more than once. The view points into the stored line,
// so it lasts only until these headers change or go away.
std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [key, value] : lines_)
    if (equals_ignoring_case(key, name)) return std::string_view(value);
  return std::nullopt;
}

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest HttpRequest::head(std::string url) {
  HttpRequest request;
  request.method = "HEAD";
  request.url = std::move(url);
  return request;
}

HttpRequest HttpRequest::post_json(std::string url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

HttpRequest HttpRequest::post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = encode_form(fields);
  return request;
}

namespace {

// `text` with every byte that `keep` refuses written as "%XX" (upper-case
// hex), and a space as "+" when `space_as_plus`.
template <class Keep>
std::string escape_bytes(std::string_view text, Keep keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      // High half first, then low: 0xC3 gives kHex[12] and kHex[3], written "%C3". A character of
      // two UTF-8 bytes becomes two escapes.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool is_alphanumeric(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// A space becomes '+', '~' is escaped and '*' is kept, so "a b~" gives "a+b%7E", where
// `percent_encode` gives "a%20b~".
std::string form_urlencode(std::string_view text) {
  return escape_bytes(
      text, [](unsigned char c) { return is_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_'; }, true);
}

std::string percent_encode(std::string_view text) {
  return escape_bytes(
      text, [](unsigned char c) { return is_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~'; }, false);
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // `out` is non-empty after the first pair even if its name and value are empty, since '=' was
    // written. Fields a="1 2" and b="" give "a=1+2&b=".
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(name);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

std::string HttpResponse::text() const { return decode_body_text(body, headers.get("Content-Type")); }

std::string_view program_version() { return VELUMI_VERSION; }

std::string runtime_user_agent() { return fmt::format("velumi-runtime/{}", program_version()); }

// What transfers keep between them. Each transfer has an easy handle of
// its own, made for it and cleaned up after it: libcurl 7.88 keeps a
// pointer to the last header line of a transfer in its easy handle past
// `curl_easy_reset`, so a reused handle read freed memory when the next
// reply's first header line was folded. The open connections live in multi
// handles instead, one transfer at a time on each (libcurl 7.88 cannot
// share a connection cache between threads), taken from a pool and given
// back; the DNS cache and TLS sessions are shared by all through a share
// handle, under its locks.
struct HttpClient::Connections {
  std::mutex mutex;
  std::vector<CURLM*> idle;
  // One lock per kind of shared data, as libcurl asks for them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  CURLSH* share = nullptr;

  Connections() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Connections::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Connections::unlock);
    // The lock callbacks get `this` back as `user`, so the object must stay at one address;
    // copying is deleted and the client holds it by pointer.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Connections() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Hands out the handle returned last, whose connections are the likeliest to be still open, or a
  // new one when none is idle. The caller owns it until `give`, and gets null if libcurl cannot
  // make one. The lock is dropped before a new handle is made.
  CURLM* take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    // A few hosts' connections each (a provider, the hub and its CDN).
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 8L);
    return multi;
  }
  void give(CURLM* multi) {
    std::lock_guard lock(mutex);
    // At most 64 idle handles are kept: if 100 parallel transfers end and none is taken again
    // meanwhile, the last 36 handles returned are closed with their connections.
    if (idle.size() < 64)
      idle.push_back(multi);
    else
      curl_multi_cleanup(multi);
  }

  // The access kind is ignored, so readers wait for one another too. `data` is used as the index,
  // which is why the array has CURL_LOCK_DATA_LAST entries.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Connections*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Connections*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

namespace {

// The easy handle of one transfer, cleaned up with it.
struct TransferHandle {
  CURL* handle = curl_easy_init();
  ~TransferHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
  TransferHandle() = default;
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;
};

// Runs the transfer of `easy` on `multi` (whose kept connections it may
// reuse) to its end; the connection stays with `multi`.
CURLcode perform_on(CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_FAILED_INIT;
  int running = 1;
  CURLMcode state = CURLM_OK;
  while (running && state == CURLM_OK) {
    state = curl_multi_perform(multi, &running);
    // The wait also ends at libcurl's own next deadline; the progress
    // callback (cancellation, time-outs) runs at least this often.
    if (running && state == CURLM_OK) state = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  // Must run before the handle is removed, since libcurl drops its messages on removal. The queue
  // is read until it is empty, so nothing is left for the next transfer on `multi`.
  while (CURLMsg* message = curl_multi_info_read(multi, &left))
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
  curl_multi_remove_handle(multi, easy);
  return code;
}

}  // namespace

// The state of one transfer (one hop of a request) shared with libcurl's callbacks.
struct HttpClient::Attempt {
  // Why a callback ended the transfer. libcurl reports such a stop only as a general write or
  // abort error, so this value, not the code, tells `attempt` what happened.
  enum class Stop { none, redirect, retry_status, sink, cancelled, read_timeout, total_timeout };

  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  bool follow_redirects = true;
  bool may_retry_status = false;
  bool retry_server_errors = true;  // 5xx as well as 408 and 429
  std::chrono::milliseconds read_timeout{};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const sync::CancellationToken* cancel = nullptr;

  int status = 0;
  HttpHeaders headers;
  // Set once a head is neither a redirect to follow nor a status to retry. From then on the sink
  // may have seen data, so a broken read gets the kind `body`, which `stream` does not retry.
  bool final_head = false;
  Stop stop = Stop::none;
  std::optional<Error> sink_error;

  bool connected = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;

  void touch() {
    connected = true;
    last_activity = std::chrono::steady_clock::now();
  }

  // Decides, once the head of a reply is complete, whether its body is wanted.
  bool head_complete(const std::string& url) {
    // The redirect test needs a Location: a 302 without one goes to the caller as an ordinary
    // reply. On the last attempt `may_retry_status` is false, so a 503 then reaches the sink too
    // instead of ending as a failure.
    if (follow_redirects && is_redirect_status(status) && headers.get("Location")) {
      stop = Stop::redirect;
      return false;
    }
    if (may_retry_status && is_retryable_status(status, retry_server_errors)) {
      stop = Stop::retry_status;
      return false;
    }
    final_head = true;
    if (sink->on_head) {
      HttpResponseHead head{status, headers, url};
      if (auto accepted = sink->on_head(head); !accepted) {
        stop = Stop::sink;
        sink_error = std::move(accepted.error());
        return false;
      }
    }
    return true;
  }

  std::string url;

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Attempt*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    self.touch();
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim 1xx reply came before, or this is the first.
      auto space = line.find(' ');
      self.status = 0;
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        int value = 0;
        // A character that is no digit drives the value far below zero, where later digits cannot
        // lift it back: "2x4" goes 2, -1000, -9996 and ends as status 0, while "204" gives 204.
        for (char c : code) value = std::isdigit(static_cast<unsigned char>(c)) ? value * 10 + (c - '0') : -1000;
        self.status = value > 0 ? value : 0;
      }
      self.headers = HttpHeaders{};
      return length;
    }
    std::string_view content = trim_blanks(line);
    if (content.empty()) {
      // The blank line after an interim head is not the end, as the real status line follows. For
      // other heads, returning 0 instead of the length makes libcurl abort the transfer.
      if (self.status / 100 == 1) return length;
      return self.head_complete(self.url) ? length : 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    self.headers.add(std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1))));
    return length;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Attempt*>(user);
    const size_t length = size * count;
    self.touch();
    if (!self.final_head || !self.sink->on_data) return length;
    if (auto written = self.sink->on_data(std::string_view(data, length)); !written) {
      self.stop = Stop::sink;
      self.sink_error = std::move(written.error());
      return 0;
    }
    return length;
  }

  // libcurl calls this during the transfer, and a non-zero return aborts it. Cancellation is
  // tested before the total time-out, and that before the read time-out, so when several apply the
  // first one is reported.
  static int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& self = *static_cast<Attempt*>(user);
    if (self.cancel && self.cancel->is_cancelled()) {
      self.stop = Stop::cancelled;
      return 1;
    }
    auto now = std::chrono::steady_clock::now();
    if (self.deadline && now >= *self.deadline) {
      self.stop = Stop::total_timeout;
      return 1;
    }
    // Movement in either direction counts as activity, so a long upload does not run into the read
    // time-out while bytes still leave.
    if (down != self.last_down || up != self.last_up) {
      self.last_down = down;
      self.last_up = up;
      self.touch();
    }
    if (!self.connected) {
      // Until the request is on its way the connect time-out applies.
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(self.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) self.touch();
      return 0;
    }
    if (now - self.last_activity >= self.read_timeout) {
      self.stop = Stop::read_timeout;
      return 1;
    }
    return 0;
  }
};

HttpClient::HttpClient(HttpSettings settings, HttpClientOptions options)
    : settings_(settings), options_(std::move(options)), connections_(std::make_unique<Connections>()) {
  ensure_curl_initialised();
  if (options_.user_agent.empty()) options_.user_agent = runtime_user_agent();
  if (!options_.clock) options_.clock = &sync::system_clock();
}

HttpClient::~HttpClient() = default;

std::chrono::milliseconds HttpClient::retry_bound(std::uint32_t n) {
  if (n >= 11) return kMaxRetryBound;  // 2^11 s is past the cap
  // Doubles from one second: n = 0 gives 1 s, n = 3 gives 8 s, n = 10 gives 1024 s. The test above
  // also keeps the shift within 64 bits for a large n.
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(1LL << n), kMaxRetryBound);
}

double HttpClient::draw() const {
  // An injected source is clamped to keep the wait between zero and its bound. The built-in
  // generator is one per thread, so parallel requests need no lock for it.
  if (options_.random) return std::clamp(options_.random(), 0.0, 1.0);
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

HttpResult<HttpResponseHead> HttpClient::attempt(const HttpRequest& request, const BodySink& sink,
                                                 bool may_retry_status,
                                                 std::optional<sync::Clock::TimePoint> deadline,
                                                 bool& retry_status) const {
  // Working copies: a redirect may change the URL, method, body and headers, while the next retry
  // must start again from the request as given.
  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  HttpHeaders headers = request.headers;
  const std::string& user_agent = request.user_agent ? *request.user_agent : options_.user_agent;

  for (int hop = 0;; ++hop) {
    Attempt transfer;
    transfer.sink = &sink;
    transfer.follow_redirects = request.follow_redirects;
    transfer.may_retry_status = may_retry_status;
    transfer.retry_server_errors = request.retry == RetryRule::transient;
    transfer.read_timeout = settings_.read_timeout;
    transfer.deadline = deadline;
    transfer.cancel = request.cancel ? &*request.cancel : nullptr;
    transfer.url = url;

    // Declared after `transfer`, so it is destroyed first: the handle keeps pointers to `transfer`
    // for its callbacks.
    TransferHandle easy;
    CURL* const handle = easy.handle;
    if (!handle) return std::unexpected(HttpFailure{HttpFailureKind::exchange, Error("failed to set up an HTTP transfer")});
    transfer.handle = handle;
    char error_text[CURL_ERROR_SIZE] = {};
    HeaderList header_list;
    for (const auto& [name, value] : headers.lines()) header_list.add(name + ": " + value);
    // No "Expect: 100-continue" round trip before a body.
    header_list.add("Expect:");

    if (connections_->share) curl_easy_setopt(handle, CURLOPT_SHARE, connections_->share);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without this libcurl may use signals for name-lookup time-outs, which do not mix with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    // Redirects are followed by this loop, so that it can drop credentials, change the method and
    // count hops.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Bigger reads: fewer callbacks and writes per MiB of a large body.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.list);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Attempt::on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Attempt::on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Attempt::on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // The progress callback is off by default; without it cancellation and the total and read
    // time-outs would go unnoticed.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    // libcurl silently sends a request again when a reused connection closes
    // without a reply; a request that must not be repeated gets a fresh one.
    if (request.retry == RetryRule::unserved) curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    if (method == "HEAD") {
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
      // A HEAD reply has no body: its Content-Length is the caller's to read
      // (libcurl would refuse some values before the caller saw them).
      curl_easy_setopt(handle, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      // With the size given, libcurl does not look for a terminating NUL, so a body may hold zero
      // bytes. The data is not copied: `body` must stay unchanged until the transfer is over.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
      // POSTFIELDS turns the request into a POST, so the name of another method has to be set
      // after it.
      if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLM* multi = connections_->take();
    if (!multi) return std::unexpected(HttpFailure{HttpFailureKind::exchange, Error("failed to set up an HTTP transfer")});
    CURLcode code = perform_on(multi, handle);
    connections_->give(multi);
    // The handle outlives the error buffer and the header list (it is
    // cleaned up at the end of the hop): it lets go of them now.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);

    const std::string shown = display_url(url);
    auto failure = [&](HttpFailureKind kind, Error error) {
      return std::unexpected(HttpFailure{kind, std::move(error)});
    };
    auto curl_cause = [&] { return error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)); };

    switch (transfer.stop) {
      case Attempt::Stop::redirect: {
        // `hop` counts from 0, so hop 9 may still follow the tenth redirect and hop 10 fails on
        // the eleventh. The message names the first URL, not the current one.
        if (hop + 1 > kMaxRedirects)
          return failure(HttpFailureKind::exchange, Error("too many redirects from `{}`", display_url(request.url)));
        auto target = resolve_url(url, *transfer.headers.get("Location"));
        if (!target) return failure(HttpFailureKind::exchange, std::move(target.error()));
        // Credentials stay with the origin they were given for.
        if (!same_origin(url, *target)) {
          headers.remove("Authorization");
          headers.remove("Cookie");
        }
        // A 303 turns the request into a GET without a body, except that HEAD stays HEAD; 301 and
        // 302 do so only for POST. 307 and 308 repeat method and body, and so does a PUT answered
        // with 302.
        if (transfer.status == 303 || ((transfer.status == 301 || transfer.status == 302) && method == "POST")) {
          if (method != "HEAD") method = "GET";
          body.reset();
          headers.remove("Content-Type");
        }
        url = std::move(*target);
        continue;
      }
      case Attempt::Stop::retry_status:
        // Tells `stream` to retry. The failure kind alone would not do, as `exchange` is not
        // retried under the unserved rule.
        retry_status = true;
        return failure(HttpFailureKind::exchange, Error("`{}` answered {}", shown, transfer.status));
      case Attempt::Stop::sink:
        return failure(HttpFailureKind::sink, std::move(*transfer.sink_error));
      case Attempt::Stop::cancelled:
        return failure(HttpFailureKind::cancelled, Error("the request to `{}` was cancelled", shown));
      case Attempt::Stop::total_timeout:
        return failure(HttpFailureKind::timeout, Error("the request to `{}` took too long", shown));
      case Attempt::Stop::read_timeout:
        // Once the head was accepted the kind is `body`, which is not retried because the sink may
        // already hold part of the reply; before that it is `timeout`, which the transient rule
        // retries.
        if (transfer.final_head)
          return failure(HttpFailureKind::body,
                         Error("no data from `{}` for {} ms", shown, settings_.read_timeout.count()));
        return failure(HttpFailureKind::timeout,
                       Error("no reply from `{}` within {} ms", shown, settings_.read_timeout.count()));
      case Attempt::Stop::none:
        break;
    }
    if (code == CURLE_OK) {
      if (!transfer.final_head)
        return failure(HttpFailureKind::exchange, Error("`{}` sent no reply", shown));
      return HttpResponseHead{transfer.status, std::move(transfer.headers), url};
    }
    if (transfer.final_head)
      return failure(HttpFailureKind::body, Error("failed to read the reply from `{}`", shown).caused_by(curl_cause()));
    switch (code) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return failure(HttpFailureKind::connect, Error("failed to connect to `{}`", shown).caused_by(curl_cause()));
      case CURLE_OPERATION_TIMEDOUT:
        // Only the connect time-out ends a transfer this way before any
        // byte went out: the server never saw the request.
        if (!transfer.connected)
          return failure(HttpFailureKind::connect, Error("failed to connect to `{}`", shown).caused_by(curl_cause()));
        return failure(HttpFailureKind::timeout, Error("the request to `{}` timed out", shown).caused_by(curl_cause()));
      case CURLE_BAD_FUNCTION_ARGUMENT:
        // libcurl's answer to a header line it cannot place, such as a
        // folded line right after the status line.
        if (transfer.status != 0)
          return failure(HttpFailureKind::exchange,
                         Error("the request to `{}` failed", shown).caused_by("the reply's head is malformed"));
        [[fallthrough]];
      default:
        return failure(HttpFailureKind::exchange, Error("the request to `{}` failed", shown).caused_by(curl_cause()));
    }
  }
}

HttpResult<HttpResponseHead> HttpClient::stream(const HttpRequest& request, const BodySink& sink) const {
  const std::uint32_t max_retries =
      request.retry == RetryRule::never ? 0 : request.max_retries.value_or(settings_.max_retries);
  if (auto malformed = malformed_header(request))
    return std::unexpected(HttpFailure{
        HttpFailureKind::refused,
        Error("refused to send the request to `{}`", display_url(request.url)).caused_by(std::move(*malformed))});
  // One deadline for the whole call: attempts, redirects and the waits between them draw on the
  // same time.
  const std::optional<std::chrono::steady_clock::time_point> deadline =
      std::chrono::steady_clock::now() + request.total_timeout.value_or(settings_.total_timeout);
  sync::CancellationToken never_cancelled;
  const sync::CancellationToken& cancel = request.cancel ? *request.cancel : never_cancelled;

  for (std::uint32_t n = 0;; ++n) {
    // With `max_retries` 2 there can be three attempts, n = 0, 1 and 2; the last has no retries
    // left and passes a retryable status on to the caller.
    const bool retries_left = n < max_retries;
    bool retry_status = false;
    const bool status_rule = request.retry == RetryRule::transient || request.retry == RetryRule::unserved;
    auto outcome = attempt(request, sink, retries_left && status_rule, deadline, retry_status);
    if (outcome) return outcome;
    const HttpFailureKind kind = outcome.error().kind;
    // A total time-out can strike after the sink has received data and still has the kind
    // `timeout`; this test keeps it from being retried.
    const bool past_deadline = deadline && std::chrono::steady_clock::now() >= *deadline;
    bool transient = retry_status;
    if (!transient && !past_deadline) {
      if (request.retry == RetryRule::transient)
        transient = kind == HttpFailureKind::connect || kind == HttpFailureKind::timeout ||
                    kind == HttpFailureKind::exchange;
      else if (request.retry == RetryRule::connect_only || request.retry == RetryRule::unserved)
        transient = kind == HttpFailureKind::connect;
    }
    if (!transient || !retries_left) return outcome;

    // The random factor spreads out clients that failed together: at n = 3 the bound is 8 s, and a
    // draw of 0.25 waits 2000 ms.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(retry_bound(n) * draw());
    log::warn(kHttpClientLog, "retrying request",
              {{"url", display_url(request.url)},
               {"attempt", n + 2},
               {"wait_ms", wait.count()},
               {"reason", outcome.error().error.to_string()}});
    // A wait that would reach the deadline is not begun: the call ends now with `timeout`,
    // whatever the last failure was.
    if (deadline && std::chrono::steady_clock::now() + wait >= *deadline)
      return std::unexpected(HttpFailure{
          HttpFailureKind::timeout, Error("the request to `{}` took too long", display_url(request.url))});
    if (options_.clock->sleep_for(wait, cancel) == sync::WakeReason::cancelled)
      return std::unexpected(HttpFailure{
          HttpFailureKind::cancelled, Error("the request to `{}` was cancelled", display_url(request.url))});
  }
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  HttpResponse response;
  BodySink sink{.on_head = {},
                .on_data = [&](std::string_view chunk) -> Result<void> {
                  // Appending needs no reset between attempts: `stream` does not retry once data
                  // has come through, and the body of a followed redirect or a retried status does
                  // not get here.
                  response.body.append(chunk);
                  return {};
                }};
  auto head = stream(request, sink);
  if (!head) return fail(std::move(head.error().error));
  // Assigns the head part only, leaving the body that the sink filled.
  static_cast<HttpResponseHead&>(response) = std::move(*head);
  return response;
}

Result<std::shared_ptr<HttpClient>> build_http_client(HttpSettings settings, HttpClientOptions options) {
  // Comes before the client is built, whose constructor creates a share handle in its member list.
  // The probe then turns a libcurl that cannot make handles into an error here instead of at the
  // first request.
  ensure_curl_initialised();
  CURL* probe = curl_easy_init();
  if (!probe) return fail("failed to set up libcurl");
  curl_easy_cleanup(probe);
  return std::make_shared<HttpClient>(settings, std::move(options));
}

}  // namespace velumi::runtime
