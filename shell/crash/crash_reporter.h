#pragma once
// The crash-report client: error events and crash reports go to a collector
// only when the build names an endpoint (none by default). Events carry the
// release, the record's target, message and fields, and the breadcrumbs kept
// so far; network addresses and file paths are masked before anything is
// queued. A background sender posts queued events; `flush` waits for it at
// most the given time, and shutting down waits at most 2 seconds.
//
//   auto guard = VELUMI_TRY_VALUE(init_crash_reporting());   // first thing in main()
//   log::add_sink(std::make_shared<ReporterSink>(guard.reporter()));

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"

namespace velumi::shell {

// "velumi@<version>", computed once.
const std::string& release_name();

// `scheme://<32 lower-case hex key>@host[:port]/<project number>`.
struct ReportEndpoint {
  std::string scheme;
  std::string public_key;
  std::string host;  // with its port, if any
  std::string project;

  static Result<ReportEndpoint> parse(std::string_view text);
  // Where events are posted.
  std::string events_url() const;
};

struct ReporterSettings {
  std::optional<ReportEndpoint> endpoint;  // nothing leaves the machine without one
  std::string release = release_name();
  double error_sample_rate = 0.1;
  std::size_t max_breadcrumbs = 100;
  bool send_personal_data = false;
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(2);
};

// What a log record becomes for the reporter.
enum class ReportAction { event, breadcrumb, nothing };
ReportAction report_action(log::Level level);

struct Breadcrumb {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
};

// The newest `capacity` breadcrumbs, oldest dropped first.
class BreadcrumbRing {
 public:
  explicit BreadcrumbRing(std::size_t capacity) : capacity_(capacity) {}
  void push(Breadcrumb crumb);
  std::vector<Breadcrumb> snapshot() const;
  std::size_t size() const;

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Breadcrumb> crumbs_;
};

// Masks IPv4/IPv6 addresses as "<address>" and absolute or home-relative
// paths as "<path>".
std::string mask_personal_data(std::string_view text);

class CrashReporter {
 public:
  // `random` draws uniformly in [0, 1); a process-wide generator when empty.
  explicit CrashReporter(ReporterSettings settings, std::function<double()> random = {});
  ~CrashReporter();  // shuts down: waits at most the shutdown time for the queue
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  void add_breadcrumb(Breadcrumb crumb);
  // Queues an error event when the sample draw keeps it (and an endpoint is
  // set); returns whether it was queued. Crash reports go through `capture_crash`.
  bool capture_event(log::Level level, std::string_view target, std::string_view message,
                     const std::vector<log::Field>& fields);
  bool capture_crash(std::string_view message, std::string_view location);
  // Waits until the queue is sent or `timeout` passes; true when it was sent.
  bool flush(std::chrono::milliseconds timeout);

  const ReporterSettings& settings() const { return settings_; }
  const BreadcrumbRing& breadcrumbs() const { return ring_; }

 private:
  struct Sender;
  bool sampled();
  std::string event_body(log::Level level, std::string_view target, std::string_view message,
                         const std::vector<log::Field>& fields, std::string_view location) const;

  ReporterSettings settings_;
  std::function<double()> random_;
  std::mutex random_mutex_;
  BreadcrumbRing ring_;
  // Shared with the sender thread, which may outlive the reporter by the
  // time of one request when shut-down gives up on it.
  std::shared_ptr<Sender> sender_;
};

// The process-wide reporter the fatal handler flushes.
void bind_reporter(std::shared_ptr<CrashReporter> reporter);
std::shared_ptr<CrashReporter> bound_reporter();

// Keeps the reporter bound; dropping it unbinds and shuts the client down.
class CrashReportingGuard {
 public:
  explicit CrashReportingGuard(std::shared_ptr<CrashReporter> reporter);
  ~CrashReportingGuard();
  CrashReportingGuard(CrashReportingGuard&& other) noexcept : reporter_(std::move(other.reporter_)) {}
  CrashReportingGuard& operator=(CrashReportingGuard&&) = delete;
  const std::shared_ptr<CrashReporter>& reporter() const { return reporter_; }

 private:
  std::shared_ptr<CrashReporter> reporter_;
};

// The endpoint the build was configured with ("" when none).
std::string_view built_in_report_endpoint();
// Starts the client with the build's endpoint and binds it; an endpoint that
// does not parse is an error.
Result<CrashReportingGuard> init_crash_reporting();

// The logging bridge: errors become events, warnings and infos breadcrumbs.
class ReporterSink : public log::Sink {
 public:
  explicit ReporterSink(std::shared_ptr<CrashReporter> reporter) : reporter_(std::move(reporter)) {}
  void write(const log::Record& record) override;

 private:
  std::shared_ptr<CrashReporter> reporter_;
};

}  // namespace velumi::shell
