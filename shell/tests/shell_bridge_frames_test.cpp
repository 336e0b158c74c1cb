// The bridge answers the application's main frame only: a frame inside the
// page, of another site or of the application's own, that posts to the
// bridge's handler itself is refused, while the main frame's calls are
// answered, its file calls within their folders.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/tests/missing_environment.h"
#include "runtime/testing/fake_http_server.h"
#include "shell/shell_bridge.h"
#include "shell/testing/link_sandbox.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include "shell/tests/private_web_view.h"
#include "shell/tests/x_display.h"

namespace velumi::shell::testing {
namespace {

using namespace std::chrono_literals;
using velumi::testing::FakeHttpServer;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;

// A frame that posts a call to the handler itself and tells the page what
// came back.
constexpr char kPostingFrame[] = R"(<script>
  const answer = (text) => parent.postMessage(JSON.stringify({ frame: location.origin, answer: text }), "*");
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.velumiShell) {
    answer("no handler");
  } else {
    handlers.velumiShell.postMessage(JSON.stringify({ op: "isMaximized" }))
      .then((value) => answer("answered " + value), (e) => answer("refused: " + (e && e.message ? e.message : e)));
  }
</script>)";

// The application's page: two frames, then its own call; the title lists
// the three answers once all are in.
std::string app_page(const std::string& other_site) {
  return R"(<title>waiting</title><script>
    const answers = {};
    const done = () => {
      if (Object.keys(answers).length === 3) document.title = JSON.stringify(answers);
    };
    addEventListener("message", (event) => {
      const message = JSON.parse(event.data);
      answers[message.frame === location.origin ? "sameSite" : "otherSite"] = message.answer;
      done();
    });
    window.velumiShell.window.isMaximized().then(
      (value) => { answers.mainFrame = "answered " + value; done(); },
      (e) => { answers.mainFrame = "refused: " + e.message; done(); });
  </script>
  <iframe src="/frame"></iframe>
  <iframe src=")" + other_site + R"(/frame"></iframe>)";
}

bool pump_main_loop_until(WebKitWebView* view, const std::function<bool(std::string_view)>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    const char* title = webkit_web_view_get_title(view);
    if (title != nullptr && done(title)) return true;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(ShellBridgeFrames, OnlyTheMainFrameOfTheApplicationIsAnswered) {
  if (in_process_display() == nullptr) VELUMI_SKIP_MISSING_ENVIRONMENT() << "Xvfb is not available";
  FakeHttpServer app_site;
  FakeHttpServer other_site;
  auto frame = [](const FakeRequest&, FakeResponse& r) { r.send(200, {{"Content-Type", "text/html"}}, kPostingFrame); };
  app_site.on("GET", "/", [&](const FakeRequest&, FakeResponse& r) {
    r.send(200, {{"Content-Type", "text/html"}}, app_page(other_site.url()));
  });
  app_site.on("GET", "/frame", frame);
  other_site.on("GET", "/frame", frame);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = private_web_view();
  auto* web_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  install_shell_bridge(window, view, BridgeOptions{app_site.url(), {}, {}});
  webkit_web_view_load_uri(web_view, (app_site.url() + "/").c_str());
  ASSERT_TRUE(pump_main_loop_until(web_view, [](std::string_view title) { return title.starts_with("{"); }))
      << "the page and its frames did not all hear back";
  auto answers = json::parse(webkit_web_view_get_title(web_view));
  gtk_widget_destroy(window);
  ASSERT_TRUE(answers && answers->is_object());
  EXPECT_EQ(answers->find("mainFrame")->as_string(), "answered false");
  EXPECT_EQ(answers->find("sameSite")->as_string(), "refused: not allowed from this frame");
  EXPECT_EQ(answers->find("otherSite")->as_string(), "refused: not allowed from this frame");
}

// The page's own file calls go through the same scope: a ".." after a
// folder yet to be made cannot lead through a link out of it.
TEST(ShellBridgeFrames, ThePagesFileCallsStayInTheirFolders) {
  if (in_process_display() == nullptr) VELUMI_SKIP_MISSING_ENVIRONMENT() << "Xvfb is not available";
  LinkSandbox sandbox(std::filesystem::temp_directory_path() / ("velumi-bridge-files-" + std::to_string(::getpid())));
  const std::string root = json::to_text(json::Value(sandbox.root().string()));
  FakeHttpServer app_site;
  app_site.on("GET", "/", [&](const FakeRequest&, FakeResponse& r) {
    r.send(200, {{"Content-Type", "text/html"}}, R"(<title>waiting</title><script>
      const root = )" + root + R"(;
      const answer = (promise) => promise.then(() => "made", (e) => "refused: " + e.message);
      Promise.all([
        answer(window.velumiShell.mkdir(root + "/own/missing/../link_out/escaped")),
        answer(window.velumiShell.mkdir(root + "/own/up/own/made")),
      ]).then((answers) => { document.title = JSON.stringify(answers); });
    </script>)");
  });
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = private_web_view();
  auto* web_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  install_shell_bridge(window, view, BridgeOptions{app_site.url(), {sandbox.root() / "own"}, {}});
  webkit_web_view_load_uri(web_view, (app_site.url() + "/").c_str());
  ASSERT_TRUE(pump_main_loop_until(web_view, [](std::string_view title) { return title.starts_with("["); }))
      << "the page's calls were not answered";
  auto answers = json::parse(webkit_web_view_get_title(web_view));
  gtk_widget_destroy(window);
  ASSERT_TRUE(answers && answers->is_array() && answers->as_array().size() == 2);
  EXPECT_EQ(answers->as_array()[0].as_string(),
            "refused: access to this path is not allowed: choose it in a dialog first");
  EXPECT_EQ(answers->as_array()[1].as_string(), "made");
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.root() / "own/made"));
  EXPECT_TRUE(sandbox.outside_untouched());
}

}  // namespace
}  // namespace velumi::shell::testing
