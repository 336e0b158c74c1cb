/*
 * Exercises crash reporting against an in-process HTTP server: log records become events or
 * breadcrumbs, are sampled and masked, and are then read back from the requests the server
 * recorded. Delivery runs apart from capture, so a test captures, flushes, and only then looks at
 * the bodies. The sampling draw is passed in as a function, which makes keeping or dropping an
 * event predictable. Fatal-handler tests crash a forked child while the collector stays in the
 * parent. The remaining tests cover the crash dialog's text and the local log file, two of them by
 * running the real executable.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "runtime/testing/fake_http_server.h"
#include "shell/crash/crash_reporter.h"
#include "shell/crash/file_log_sink.h"
#include "shell/crash/fatal_handler.h"
#include "shell/tests/velumi_process.h"
#include "base/tests/loopback_port.h"

namespace velumi::shell {
namespace {

using namespace std::chrono_literals;
using velumi::testing::FakeHttpServer;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;

// Must stay 32 lowercase hex digits: EndpointParsing expects an uppercase key, or one a digit
// shorter, to be refused, and endpoint_of unwraps the parse result without checking it.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

ReportEndpoint endpoint_of(const FakeHttpServer& server) {
  auto host = server.url().substr(std::string_view("http://").size());
  return ReportEndpoint::parse(fmt::format("http://{}@{}/42", kKey, host)).value();
}

// A collector that accepts every event.
struct Collector {
  FakeHttpServer server;
  Collector() {
    server.on("POST", "/api/42/events", [](const FakeRequest&, FakeResponse& r) { r.send(200, "{}"); });
  }
  // Returns copies in the order the server lists its requests. Call it after a successful flush,
  // or an event may still be on its way.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& request : server.requests())
      if (request.path == "/api/42/events") out.push_back(request.body);
    return out;
  }
};

// Changes only the endpoint. The sampling test depends on the error rate keeping its default of
// 0.1.
ReporterSettings settings_for(const FakeHttpServer& server) {
  ReporterSettings settings;
  settings.endpoint = endpoint_of(server);
  return settings;
}

// Replaces the random draw with a constant. An event is kept when the draw is below the rate, so
// 0.0 keeps events at the default rate and 0.1 drops them.
auto always(double value) {
  return [value] { return value; };
}

TEST(CrashReporting, EndpointParsing) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string key = kKey;
  const Case cases[] = {
      {"https://" + key + "@reports.example.org/1234", true},
      {"http://" + key + "@127.0.0.1:9000/7", true},
      {"http://" + key + "@reports.example.org/1234", false},  // plain text off the machine
      {"https://0123456789ABCDEF0123456789ABCDEF@reports.example.org/1", false},
      {"https://" + key.substr(1) + "@reports.example.org/1", false},
      {"https://" + key + "@reports.example.org/", false},
      {"https://" + key + "@reports.example.org/abc", false},
      {"https://reports.example.org/1", false},
      {"reports.example.org/1", false},
  };
  for (const auto& c : cases) {
    auto parsed = ReportEndpoint::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    // A refusal must name the setting, so that a bad value can be traced to where it was given.
    if (!parsed) {
      EXPECT_NE(parsed.error().to_string().find("VELUMI_CRASH_ENDPOINT"), std::string::npos);
    }
  }
  // The port survives in the events URL, while the key is left out of it and travels in a request
  // header instead.
  auto parsed = ReportEndpoint::parse("https://" + key + "@reports.example.org:8443/99").value();
  EXPECT_EQ(parsed.events_url(), "https://reports.example.org:8443/api/99/events");
}

TEST(CrashReporting, DefaultBuildSendsNothing) {
  EXPECT_EQ(built_in_report_endpoint(), "");
  auto guard = init_crash_reporting();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(bound_reporter(), guard->reporter());
  const auto& settings = guard->reporter()->settings();
  EXPECT_FALSE(settings.endpoint.has_value());
  EXPECT_EQ(settings.release, "velumi@0.61.2");
  EXPECT_EQ(settings.error_sample_rate, 0.1);
  EXPECT_EQ(settings.max_breadcrumbs, 100u);
  EXPECT_FALSE(settings.send_personal_data);
  EXPECT_EQ(settings.shutdown_timeout, 2s);
  // Even an event that every draw would keep goes nowhere.
  CrashReporter reporter(ReporterSettings{}, always(0.0));
  EXPECT_FALSE(reporter.capture_event(log::Level::error, "velumi::app", "boom", {}));
  EXPECT_FALSE(reporter.capture_crash("boom", "main.cpp:1"));
  // With nothing queued, flush succeeds even when it is given no time at all.
  EXPECT_TRUE(reporter.flush(0ms));
}

TEST(CrashReporting, LevelMappingThroughTheLoggingBridge) {
  EXPECT_EQ(report_action(log::Level::error), ReportAction::event);
  EXPECT_EQ(report_action(log::Level::warn), ReportAction::breadcrumb);
  EXPECT_EQ(report_action(log::Level::info), ReportAction::breadcrumb);
  EXPECT_EQ(report_action(log::Level::debug), ReportAction::nothing);
  EXPECT_EQ(report_action(log::Level::trace), ReportAction::nothing);

  // Declared before the reporter, so it is destroyed after it and the server outlives whatever
  // still sends to it.
  Collector collector;
  auto reporter = std::make_shared<CrashReporter>(settings_for(collector.server), always(0.0));
  ReporterSink sink(reporter);
  // The number 4000 is expected in the report as the text "4000": field values are written as
  // strings.
  sink.write({log::Level::info, "velumi::app", "starting server", {{"port", 4000}}, ""});
  sink.write({log::Level::warn, "velumi::app", "port busy", {}, ""});
  sink.write({log::Level::debug, "velumi::app", "debug detail", {}, ""});
  sink.write({log::Level::trace, "velumi::app", "trace detail", {}, ""});
  EXPECT_EQ(reporter->breadcrumbs().size(), 2u);
  // Breadcrumbs cause no request of their own; they wait in the reporter and go out inside the
  // next event.
  EXPECT_TRUE(collector.bodies().empty());
  // The span chain stays out of the report: spans are performance data.
  sink.write({log::Level::error, "velumi_app::pipeline", "pipeline step failed", {{"engine", "ocr"}, {"page", 3}},
              "run:step{engine=ocr page=3}"});
  ASSERT_TRUE(reporter->flush(10s));
  auto bodies = collector.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto& body = bodies[0];
  EXPECT_NE(body.find(R"("level":"error")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("message":"pipeline step failed")"), std::string::npos);
  EXPECT_NE(body.find(R"("fields":{"engine":"ocr","page":"3"})"), std::string::npos);
  EXPECT_NE(body.find(R"({"level":"info","target":"velumi::app","message":"starting server","fields":{"port":"4000"}})"),
            std::string::npos);
  EXPECT_NE(body.find(R"("message":"port busy")"), std::string::npos);
  // Both the debug and the trace message contain "detail", so this one search proves that neither
  // reached the report.
  EXPECT_EQ(body.find("detail"), std::string::npos);
  EXPECT_EQ(body.find("run:step"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("release":"velumi@)"), std::string::npos);
  EXPECT_EQ(collector.server.requests()[0].header("X-Velumi-Key"), kKey);
}

TEST(CrashReporting, RingKeepsTheNewestHundred) {
  BreadcrumbRing ring(100);
  // 105 pushes into 100 places push out crumbs 0 to 4. The snapshot runs from oldest to newest,
  // hence 5 at the front and 104 at the back.
  for (int i = 0; i < 105; ++i) ring.push({log::Level::info, "t", fmt::format("crumb {}", i), {}});
  auto crumbs = ring.snapshot();
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front().message, "crumb 5");
  EXPECT_EQ(crumbs.back().message, "crumb 104");

  Collector collector;
  CrashReporter reporter(settings_for(collector.server), always(0.0));
  // The reporter's own ring has the same limit: of 150 crumbs, 50 to 149 remain. The dot closes
  // each number, so that a search for a short number cannot match the start of a longer one.
  for (int i = 0; i < 150; ++i) reporter.add_breadcrumb({log::Level::info, "t", fmt::format("crumb {}.", i), {}});
  reporter.capture_event(log::Level::error, "t", "failed", {});
  ASSERT_TRUE(reporter.flush(10s));
  auto body = collector.bodies().at(0);
  EXPECT_EQ(body.find("crumb 49."), std::string::npos);
  EXPECT_NE(body.find("crumb 50."), std::string::npos);
  EXPECT_NE(body.find("crumb 149."), std::string::npos);
}

TEST(CrashReporting, SamplingKeepsOneInTenBySeededDraws) {
  Collector collector;
  // The fixed seed makes a run repeatable. With 400 draws at a rate of 0.1 about 40 events are
  // expected, and the bounds of 20 and 60 below leave wide room around that.
  std::mt19937_64 engine(20261217);
  std::vector<double> draws(400);
  for (auto& d : draws) d = std::uniform_real_distribution<double>(0.0, 1.0)(engine);
  std::size_t next = 0;
  // Relies on exactly one draw per captured event: a second or a skipped draw would shift the
  // index, and the comparison with draws[i] would fail. The lambda holds references, so draws and
  // next are declared before the reporter.
  CrashReporter reporter(settings_for(collector.server), [&] { return draws[next++]; });
  std::size_t expected = 0;
  for (std::size_t i = 0; i < draws.size(); ++i) {
    bool kept = reporter.capture_event(log::Level::error, "t", fmt::format("event {}.", i), {});
    EXPECT_EQ(kept, draws[i] < 0.1) << i;
    expected += kept;
  }
  ASSERT_TRUE(reporter.flush(30s));
  // Ties the return value to delivery: each event reported as kept arrived as its own request, and
  // no dropped one did.
  EXPECT_EQ(collector.bodies().size(), expected);
  EXPECT_GT(expected, 20u);
  EXPECT_LT(expected, 60u);
  // The boundary: a draw of exactly the rate is dropped.
  CrashReporter edge(settings_for(collector.server), always(0.1));
  EXPECT_FALSE(edge.capture_event(log::Level::error, "t", "edge", {}));
}

TEST(CrashReporting, PersonalDataIsMasked) {
  struct Case {
    std::string in, out;
  };
  // Ports stay readable while addresses and whole paths go. The time, the "::" in a module name
  // and the three-part version resemble addresses but must come through unchanged.
  const Case cases[] = {
      {"listening on 192.168.1.5:4000", "listening on <address>:4000"},
      {"peer ::1 closed", "peer <address> closed"},
      {"peer [fe80::1a2b]:80", "peer <address>:80"},
      {"opened /home/ana/manga/ch1.vlm", "opened <path>"},
      {"file=~/manga/a.vlm done", "file=<path> done"},
      {"module velumi::app at 12:30:45", "module velumi::app at 12:30:45"},
      {"version 0.61.2", "version 0.61.2"},
      {"http://10.0.0.2:8080/api", "http://<address>:8080/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_personal_data(c.in), c.out) << c.in;

  Collector collector;
  CrashReporter reporter(settings_for(collector.server), always(0.0));
  // Puts personal data in the message and in the fields, of the breadcrumb as well as of the
  // event, because masking has to cover all four places.
  reporter.add_breadcrumb({log::Level::info, "t", "import /home/ana/p1.png", {{"from", "172.16.0.9"}}});
  reporter.capture_event(log::Level::error, "t", "cannot write /home/ana/x.vlm", {{"path", "/home/ana/x.vlm"}});
  ASSERT_TRUE(reporter.flush(10s));
  auto body = collector.bodies().at(0);
  EXPECT_EQ(body.find("/home/ana"), std::string::npos) << body;
  EXPECT_EQ(body.find("172.16"), std::string::npos) << body;
}

TEST(CrashReporting, FlushGivesUpOnAStalledCollector) {
  FakeHttpServer server;
  server.on("POST", "/api/42/events", [](const FakeRequest&, FakeResponse& r) { r.stall(); });
  auto settings = settings_for(server);
  settings.shutdown_timeout = 100ms;
  {
    CrashReporter reporter(settings, always(0.0));
    // True means only that the event was accepted for sending; the flush that follows shows it was
    // not delivered.
    ASSERT_TRUE(reporter.capture_event(log::Level::error, "t", "failed", {}));
    EXPECT_FALSE(reporter.flush(100ms));
  }  // shutting down does not wait for the stalled request either
  server.stop();
}

TEST(CrashDialog, Text) {
  EXPECT_EQ(crash_dialog_text("failed to bootstrap app: port 4000 is busy", "startup.cpp:88"),
            "Something went wrong and Velumi needs to close.\n\nfailed to bootstrap app: port 4000 is busy\n\n"
            "at startup.cpp:88");
  EXPECT_EQ(kCrashDialogTitle, "Velumi has stopped");
}

TEST(CrashDialog, HelperPrintsWithoutADisplay) {
  auto root = testing::fresh_data_root("crash-dialog");
  // Copied into strings because the pointers from getenv need not stay valid once the variables
  // are removed. They are cleared only around the spawn, so that the helper finds no display, and
  // put back for later tests.
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  std::string wayland = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto child = testing::spawn_velumi({std::string(kCrashDialogFlag), crash_dialog_text("boom", "a.cpp:1")}, root);
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
  if (!wayland.empty()) ::setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
  auto output = testing::read_until(child, "a.cpp:1\n");
  EXPECT_EQ(output, "Velumi has stopped\n\nSomething went wrong and Velumi needs to close.\n\nboom\n\nat a.cpp:1\n");
  int status = testing::wait_exit(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::filesystem::remove_all(root);
}

// Runs `crash` in a forked child with the fatal handler installed and the
// reporter bound; returns the exit status (-1 when it did not end in 30 s).
int crash_in_child(const std::optional<ReportEndpoint>& endpoint, const std::function<void()>& crash) {
  // The child gets a copy of the calling thread only; the collector's server threads keep running
  // in the parent and receive the report over the network.
  pid_t pid = ::fork();
  if (pid == 0) {
    ReporterSettings settings;
    settings.endpoint = endpoint;
    // Binds the reporter before the handler is installed, so a crash finds it in place.
    CrashReportingGuard guard(std::make_shared<CrashReporter>(settings, always(0.0)));
    install_fatal_handler();
    // A display may be there (the window tests run under Xvfb): headless
    // serving never shows the dialog.
    set_crash_dialog_enabled(false);
    // Not expected to return. If it does, status 99 tells that apart from the handler's 1, and
    // _exit skips the exit handlers copied from the test process.
    crash();
    ::_exit(99);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + 120s;
  // Polls without blocking, so a hung child cannot hang the test run. The result is the raw wait
  // status, which callers decode with WIFEXITED and WEXITSTATUS.
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // By now the child is killed and reaped. WIFEXITED is false for -1, so callers see a failure.
  return -1;
}

TEST(FatalHandler, CrashesExitWithOneAfterReporting) {
  struct Case {
    const char* name;
    std::function<void()> crash;
    std::string message;
  };
  // An exception that leaves a thread's function ends in std::terminate, so the handler must catch
  // that route as well as signals and direct calls. A thrown int carries no text and gets a fixed
  // message. The location is matched only up to the file name, so edits here do not break it.
  const Case cases[] = {
      {"fatal error", [] { fatal_error("failed to bootstrap app: no port"); },
       R"("message":"failed to bootstrap app: no port","location":"crash_reporting_test.cpp:)"},
      {"exception on a worker thread",
       [] { std::thread([] { throw std::runtime_error("worker failed"); }).join(); },
       R"("message":"worker failed")"},
      {"non-text exception", [] { std::thread([] { throw 42; }).join(); }, R"("message":"unknown panic")"},
      {"segmentation fault",
       [] {
         // Volatile keeps the compiler from removing the write through the null pointer.
         volatile int* nothing = nullptr;
         *nothing = 1;
       },
       R"("message":"fatal signal SIGSEGV")"},
      {"abort", [] { std::abort(); }, R"("message":"fatal signal SIGABRT")"},
  };
  for (const auto& c : cases) {
    // A new collector for each case, so the count of one body also shows that a single crash is
    // not reported twice.
    Collector collector;
    int status = crash_in_child(endpoint_of(collector.server), c.crash);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.name << " status " << status;
    auto bodies = collector.bodies();
    ASSERT_EQ(bodies.size(), 1u) << c.name;
    EXPECT_NE(bodies[0].find(c.message), std::string::npos) << c.name << ": " << bodies[0];
  }
}

TEST(FatalHandler, UnreachableOrMissingCollectorStillExitsWithOne) {
  FakeHttpServer stalled;
  stalled.on("POST", "/api/42/events", [](const FakeRequest&, FakeResponse& r) { r.stall(); });
  int status = crash_in_child(endpoint_of(stalled), [] { fatal_error("failed"); });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // The request did arrive; only its answer never came, so the child exited without waiting for
  // one.
  EXPECT_EQ(stalled.count("POST", "/api/42/events"), 1u);
  stalled.stop();

  Collector unused;
  // With no endpoint there is nothing to send, yet the exit status must be the same.
  status = crash_in_child(std::nullopt, [] { fatal_error("failed"); });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_TRUE(unused.server.requests().empty());
}

TEST(LocalLog, ALineNamesItsSpansBeforeItsTarget) {
  auto root = testing::fresh_data_root("local-log-spans");
  const std::string path = (root / "velumi.log").string();
  {
    // The inner scope closes the sink before the file is read back.
    auto file = FileLogSink::open(path);
    ASSERT_TRUE(file) << file.error().to_string();
    (*file)->write({log::Level::warn, "velumi_app::pipeline", "pipeline step failed", {{"engine", "ocr"}},
                    "run:step{engine=ocr page=3}"});
    (*file)->write({log::Level::info, "velumi::app", "starting server", {}, ""});
  }
  std::ifstream file(path);
  std::string first, second;
  ASSERT_TRUE(std::getline(file, first) && std::getline(file, second));
  // Skips the 21 characters of the timestamp and its space, since the time differs on each run.
  // The second line shows that an empty span chain leaves no stray separator.
  EXPECT_EQ(first.substr(21), "warning run:step{engine=ocr page=3}: velumi_app::pipeline: pipeline step failed engine=ocr")
      << first;
  EXPECT_EQ(second.substr(21), "info velumi::app: starting server") << second;
  std::filesystem::remove_all(root);
}

TEST(LocalLog, RecordsReachAFileUnderTheDataRoot) {
  std::uint16_t port = 0;
  ::close(listen_on_free_port(port));
  auto root = testing::fresh_data_root("local-log");
  auto child = testing::spawn_velumi({"--headless", "--port", std::to_string(port)}, root);
  auto output = testing::read_until(child, "in a browser");
  ASSERT_NE(output.find("headless: open"), std::string::npos) << output;
  // Ctrl-C once the application answers (start-up finished).
  httplib::Client client("127.0.0.1", port);
  auto deadline = std::chrono::steady_clock::now() + 120s;
  auto meta = client.Get("/api/v1/meta");
  // A refused connection gives an empty result and an early answer may not be 200; both mean the
  // application is still starting.
  while ((!meta || meta->status != 200) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    meta = client.Get("/api/v1/meta");
  }
  ASSERT_TRUE(meta && meta->status == 200);
  ASSERT_EQ(::kill(child.pid, SIGINT), 0);
  // Waits for the exit before opening the log, so the file is no longer being written.
  int status = testing::wait_exit(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(child.out);
  std::ifstream file(root / "logs" / "velumi.log");
  std::string first_line;
  // One line is enough: the check below finds "Z " at index 19, right after a 19-character date
  // and time. Its length test keeps substr from throwing on a short line.
  ASSERT_TRUE(std::getline(file, first_line)) << "no log file";
  // "2026-12-17T08:22:53Z info velumi::app: …"
  EXPECT_EQ(first_line.size() > 21 ? first_line.substr(19, 2) : "", "Z ") << first_line;
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace velumi::shell
