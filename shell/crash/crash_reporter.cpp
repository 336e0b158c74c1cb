/*
 * Turns log records and fatal errors into JSON reports and posts them from a background thread.
 * ReporterSink sends errors to capture_event and puts warnings and infos into the breadcrumb ring,
 * whose contents are copied into the next report body. A report needs a configured endpoint and a
 * lucky sampling draw before it reaches the Sender queue. The reporter and its detached thread
 * share the Sender, whose one mutex and condition variable cover queue, busy and stopping. Binding
 * publishes a reporter process-wide, so code that was never handed one can still find it.
 */
#include "shell/crash/crash_reporter.h"

#include <cctype>
#include <condition_variable>
#include <random>
#include <regex>
#include <thread>

#include "base/json/writer.h"
#include "runtime/http/http_client.h"
#include "shell/crash/fatal_handler.h"
#include "shell/crash/level_name.h"
#include "shell/version.h"

namespace velumi::shell {

const std::string& release_name() {
  static const std::string name = std::string("velumi@") + kVersion;
  return name;
}

namespace {

// Empty text passes, so the caller has to check the length itself.
bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  return true;
}

// Drops the port before comparing: "[::1]:9000" becomes "[::1]" and "localhost:9000" becomes
// "localhost". A bracket that is never closed leaves an empty name, because npos + 1 wraps to 0,
// and the host is then not loopback.
bool is_loopback_host(std::string_view host) {
  auto name = host;
  if (name.starts_with("[")) {
    name = name.substr(0, name.find(']') + 1);
  } else if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "localhost" || name == "[::1]" || name.starts_with("127.");
}

}  // namespace

Result<ReportEndpoint> ReportEndpoint::parse(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return fail("the crash-report endpoint VELUMI_CRASH_ENDPOINT is invalid: {}", why);
  };
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid("no scheme");
  ReportEndpoint endpoint;
  endpoint.scheme = std::string(text.substr(0, scheme_end));
  auto rest = text.substr(scheme_end + 3);
  auto at = rest.find('@');
  if (at == std::string_view::npos) return invalid("no public key");
  endpoint.public_key = std::string(rest.substr(0, at));
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return invalid("no project number");
  endpoint.host = std::string(rest.substr(0, slash));
  // Everything after the first slash counts as the project, so "7/extra" or a trailing slash fails
  // the digit test below.
  endpoint.project = std::string(rest.substr(slash + 1));
  if (endpoint.public_key.size() != 32 || !is_lower_hex(endpoint.public_key))
    return invalid("the key is not 32 lower-case hexadecimal digits");
  if (endpoint.host.empty()) return invalid("no host");
  if (endpoint.project.empty() ||
      !std::all_of(endpoint.project.begin(), endpoint.project.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return invalid("the project is not a number");
  // Reports travel encrypted; plain HTTP only to a collector on this machine.
  if (endpoint.scheme != "https" && !(endpoint.scheme == "http" && is_loopback_host(endpoint.host)))
    return invalid("the scheme must be https");
  return endpoint;
}

// The host keeps its port: host "localhost:9000" with project "7" gives the path "/api/7/events"
// on port 9000. The public key is left out of the URL and travels in a request header.
std::string ReportEndpoint::events_url() const {
  return scheme + "://" + host + "/api/" + project + "/events";
}

ReportAction report_action(log::Level level) {
  switch (level) {
    case log::Level::error: return ReportAction::event;
    case log::Level::warn:
    case log::Level::info: return ReportAction::breadcrumb;
    default: return ReportAction::nothing;
  }
}

void BreadcrumbRing::push(Breadcrumb crumb) {
  // Without this return, an empty ring of capacity 0 would already count as full and pop_front
  // would run on an empty deque, which is undefined.
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  if (crumbs_.size() == capacity_) crumbs_.pop_front();
  crumbs_.push_back(std::move(crumb));
}

std::vector<Breadcrumb> BreadcrumbRing::snapshot() const {
  std::lock_guard lock(mutex_);
  return {crumbs_.begin(), crumbs_.end()};
}

std::size_t BreadcrumbRing::size() const {
  std::lock_guard lock(mutex_);
  return crumbs_.size();
}

std::string mask_personal_data(std::string_view text) {
  static const std::regex ipv4(R"((^|[^\w.])\d{1,3}(?:\.\d{1,3}){3}(?![\w.]))");
  static const std::regex bracketed(R"(\[[0-9A-Fa-f.]*:[0-9A-Fa-f:.]*\])");
  static const std::regex ipv6(
      R"((^|[^\w:])(?:[0-9A-Fa-f]{1,4})?::(?:[0-9A-Fa-f]{1,4})?(?::[0-9A-Fa-f]{1,4})*(?![\w:])|(^|[^\w:])(?:[0-9A-Fa-f]{1,4}:){7}[0-9A-Fa-f]{1,4}(?![\w:]))");
  static const std::regex path(R"((^|[\s"'=(,\[])~?/[^\s"',)\]]*)");
  std::string out = std::regex_replace(std::string(text), bracketed, "<address>");
  out = std::regex_replace(out, ipv4, "$1<address>");
  // The two alternatives of the pattern have separate prefix groups. The one that did not take
  // part expands to nothing, so "$1$2" restores whichever prefix was matched.
  out = std::regex_replace(out, ipv6, "$1$2<address>");
  return std::regex_replace(out, path, "$1<path>");
}

// Must be owned by a shared_ptr, because push hands the thread a reference to it. The client, url
// and key are set before the first push and not changed afterwards, so the thread reads them
// without the lock.
struct CrashReporter::Sender : std::enable_shared_from_this<CrashReporter::Sender> {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  // True while a body has left the queue but its request is still running. Without it, wait_idle
  // would report an empty queue as sent too early.
  bool busy = false;
  bool stopping = false;
  std::unique_ptr<runtime::HttpClient> client;
  std::string url;
  std::string key;
  std::once_flag started;

  // The thread starts with the first event, so that a process without
  // errors never has it (and signals blocked later in start-up reach it
  // blocked too).
  void push(std::string body) {
    std::call_once(started, [this] { std::thread([self = shared_from_this()] { self->run(); }).detach(); });
    std::lock_guard lock(mutex);
    queue.push_back(std::move(body));
    changed.notify_all();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      // An empty queue at this point means stopping is set. Bodies still queued when stopping is
      // set would be sent first, which is why the destructor clears the queue.
      if (queue.empty()) return;
      auto body = std::move(queue.front());
      queue.pop_front();
      busy = true;
      // The lock is dropped for the length of the request, so threads that queue an event do not
      // wait for the network.
      lock.unlock();
      auto request = runtime::HttpRequest::post_json(url, std::move(body));
      request.headers.set("X-Velumi-Key", key);
      request.retry = runtime::RetryRule::never;
      request.total_timeout = std::chrono::seconds(2);
      // Sending is best effort: a failure stays here.
      (void)client->send(request);
      lock.lock();
      busy = false;
      changed.notify_all();
    }
  }

  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // Returns the final value of the condition, so false means the time ran out with work still
    // pending.
    return changed.wait_for(lock, timeout, [&] { return queue.empty() && !busy; });
  }
};

CrashReporter::CrashReporter(ReporterSettings settings, std::function<double()> random)
    : settings_(std::move(settings)), random_(std::move(random)), ring_(settings_.max_breadcrumbs) {
  if (!random_) {
    random_ = [engine = std::mt19937_64(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
  }
  // With no endpoint, sender_ stays null: captures return false and flush returns true at once,
  // while breadcrumbs are still collected.
  if (!settings_.endpoint) return;
  sender_ = std::make_shared<Sender>();
  runtime::HttpSettings http;
  http.connect_timeout = std::chrono::seconds(2);
  http.read_timeout = std::chrono::seconds(2);
  http.max_retries = 0;
  sender_->client = std::make_unique<runtime::HttpClient>(http, runtime::HttpClientOptions{});
  sender_->url = settings_.endpoint->events_url();
  sender_->key = settings_.endpoint->public_key;
}

// Waits first so that queued reports get their chance, then discards the rest and tells the thread
// to stop. A request still running finishes on the thread's own reference to the Sender.
CrashReporter::~CrashReporter() {
  if (!sender_) return;
  sender_->wait_idle(settings_.shutdown_timeout);
  std::lock_guard lock(sender_->mutex);
  sender_->stopping = true;
  sender_->queue.clear();
  sender_->changed.notify_all();
}

void CrashReporter::add_breadcrumb(Breadcrumb crumb) { ring_.push(std::move(crumb)); }

// The lock is needed because drawing changes the generator's state and events come from several
// threads. At a rate of 0.1 a draw of 0.05 keeps the event and 0.1 drops it; a rate of 0 keeps
// none and 1 keeps all.
bool CrashReporter::sampled() {
  std::lock_guard lock(random_mutex_);
  return random_() < settings_.error_sample_rate;
}

std::string CrashReporter::event_body(log::Level level, std::string_view target, std::string_view message,
                                      const std::vector<log::Field>& fields, std::string_view location) const {
  // Applied to messages, field values and the location, for breadcrumbs as well as the event
  // itself. Targets and field keys are written as given.
  auto text = [&](std::string_view value) {
    return settings_.send_personal_data ? std::string(value) : mask_personal_data(value);
  };
  auto write_fields = [&](json::Writer& w, const std::vector<log::Field>& list) {
    w.key("fields").begin_object();
    for (const auto& field : list) w.key(field.key).string(text(field.value));
    w.end_object();
  };
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("release").string(settings_.release);
  w.key("level").string(level_name(level));
  w.key("target").string(target);
  w.key("message").string(text(message));
  if (!location.empty()) w.key("location").string(text(location));
  write_fields(w, fields);
  w.key("breadcrumbs").begin_array();
  // Works on a copy of the ring, so its lock is not held while the JSON is written and masked.
  for (const auto& crumb : ring_.snapshot()) {
    w.begin_object();
    w.key("level").string(level_name(crumb.level));
    w.key("target").string(crumb.target);
    w.key("message").string(text(crumb.message));
    write_fields(w, crumb.fields);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

bool CrashReporter::capture_event(log::Level level, std::string_view target, std::string_view message,
                                  const std::vector<log::Field>& fields) {
  if (!sender_ || !sampled()) return false;
  auto body = event_body(level, target, message, fields, {});
  sender_->push(std::move(body));
  return true;
}

// Goes through the same sampling draw as ordinary events, so at the default rate of 0.1 about one
// crash in ten is queued. The level is off, which sets it apart from logged errors.
bool CrashReporter::capture_crash(std::string_view message, std::string_view location) {
  if (!sender_ || !sampled()) return false;
  auto body = event_body(log::Level::off, "velumi::crash", message, {}, location);
  sender_->push(std::move(body));
  return true;
}

bool CrashReporter::flush(std::chrono::milliseconds timeout) {
  return !sender_ || sender_->wait_idle(timeout);
}

namespace {
std::mutex bound_mutex;
std::shared_ptr<CrashReporter> bound;
}  // namespace

void bind_reporter(std::shared_ptr<CrashReporter> reporter) {
  std::lock_guard lock(bound_mutex);
  bound = std::move(reporter);
}

// Returns an owning copy, so the reporter stays alive for the caller even if another thread
// unbinds it meanwhile.
std::shared_ptr<CrashReporter> bound_reporter() {
  std::lock_guard lock(bound_mutex);
  return bound;
}

CrashReportingGuard::CrashReportingGuard(std::shared_ptr<CrashReporter> reporter) : reporter_(std::move(reporter)) {
  bind_reporter(reporter_);
}

CrashReportingGuard::~CrashReportingGuard() {
  if (!reporter_) return;
  // Leaves a reporter that was bound later in place. This guard still holds its own reference
  // here, so unbinding does not run the reporter's waiting destructor under bound_mutex.
  if (bound_reporter() == reporter_) bind_reporter(nullptr);
}

std::string_view built_in_report_endpoint() {
#ifdef VELUMI_CRASH_ENDPOINT
  return VELUMI_CRASH_ENDPOINT;
#else
  return "";
#endif
}

Result<CrashReportingGuard> init_crash_reporting() {
  ReporterSettings settings;
  // Parsing comes before construction, so a malformed endpoint returns its error with nothing
  // bound.
  if (auto text = built_in_report_endpoint(); !text.empty()) settings.endpoint = VELUMI_TRY_VALUE(ReportEndpoint::parse(text));
  return CrashReportingGuard(std::make_shared<CrashReporter>(std::move(settings)));
}

void ReporterSink::write(const log::Record& record) {
  // The fatal handler sends its own crash report.
  if (record.target == kCrashLogTarget) return;
  // The record's span chain is not sent: spans reach the reporter only as
  // performance data, whose sample rate is 0.
  switch (report_action(record.level)) {
    case ReportAction::event:
      // Errors do not enter the ring themselves, so the breadcrumbs of a later event show only
      // warnings and infos.
      reporter_->capture_event(record.level, record.target, record.message, record.fields);
      break;
    case ReportAction::breadcrumb:
      reporter_->add_breadcrumb({record.level, record.target, record.message, record.fields});
      break;
    case ReportAction::nothing: break;
  }
}

}  // namespace velumi::shell
