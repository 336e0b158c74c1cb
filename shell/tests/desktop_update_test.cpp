// The updater in the desktop window, under a virtual X display. The page of
// a `velumi --headless` in a web view of this process, with the shell
// bridge and a loopback feed: the prompt, the download's progress, a
// refused package with Retry, and "Latest" in the About tab when nothing is
// newer. Then `velumi` itself as a user runs it from a folder of its own:
// pressing "Update" replaces that file and starts it again with the same
// arguments. Screenshots of the dialogs land in the build's "window-screens".

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/tests/missing_environment.h"
#include "shell/shell_bridge.h"
#include "shell/tests/update_site.h"
#include "shell/tests/private_web_view.h"
#include "shell/tests/velumi_process.h"
#include "shell/version.h"

// Last: Xlib's macros clash with the headers above.
#include "shell/tests/x_display.h"

namespace velumi::shell::testing {
namespace {

// Runs the main loop's pending work, then lets a little time pass before the
// caller looks at the state again.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::this_thread::sleep_for(20ms);
}

// The value of a script in the page, as text ("error: …" when it threw).
std::string evaluate(WebKitWebView* view, const std::string& script) {
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto& out = *static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          out.text = text;
          g_free(text);
          g_object_unref(value);
        } else {
          out.text = std::string("error: ") + (error ? error->message : "");
          g_clear_error(&error);
        }
        out.done = true;
      },
      &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  return outcome.text;
}

// Waits (a minute at most) until the script `condition` is true in the page.
bool wait_for_page(WebKitWebView* view, const std::string& condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline; pump())
    if (evaluate(view, "String(!!(" + condition + "))") == "true") return true;
  return false;
}

// The open dialog's text, and a click on one of its buttons by its label.
constexpr const char* kDialogText = "(document.querySelector('[role=dialog]')?.innerText ?? '')";
std::string dialog_shows(const std::string& text) {
  return std::string(kDialogText) + ".includes(" + json::to_text(json::Value(text)) + ")";
}
std::string dialog_button(const std::string& label) {
  return "[...document.querySelectorAll('[role=dialog] button')].find((b) => b.innerText.trim() === " +
         json::to_text(json::Value(label)) + ")";
}
std::string click_button(const std::string& label) { return dialog_button(label) + "?.click()"; }

void save_snapshot(WebKitWebView* view, const std::string& name) {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } outcome;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto& out = *static_cast<Outcome*>(data);
        out.surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        out.done = true;
      },
      &outcome);
  while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
  ASSERT_NE(outcome.surface, nullptr) << "no snapshot of " << name;
  save_screen(name, [&](const std::filesystem::path& path) {
    const cairo_status_t written = cairo_surface_write_to_png(outcome.surface, path.c_str());
    EXPECT_EQ(written, CAIRO_STATUS_SUCCESS) << name;
    return written == CAIRO_STATUS_SUCCESS;
  });
  cairo_surface_destroy(outcome.surface);
}

// Holds a reply until the test lets it go (at the latest when the gate is
// destroyed, so that no server thread stays stuck).
struct Gate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  bool released = false;
  void release() {
    if (!released) promise.set_value();
    released = true;
  }
  ~Gate() { release(); }
};

// A package served in two halves: the second once `gate` opens.
void serve_in_halves(FakeHttpServer& server, std::string package, const Gate& gate) {
  server.on("GET", "/velumi.tar.gz",
            [package = std::move(package), opened = gate.opened](const FakeRequest&, FakeResponse& r) {
              r.send_head(200, {{"Content-Length", std::to_string(package.size())}});
              r.write(std::string_view(package).substr(0, package.size() / 2));
              opened.wait();
              r.write(std::string_view(package).substr(package.size() / 2));
            });
}

TEST(DesktopUpdate, ThePageOffersDownloadsInstallsAndReportsARefusedPackage) {
  if (in_process_display() == nullptr) VELUMI_SKIP_MISSING_ENVIRONMENT() << "Xvfb is not available";

  auto data_root = fresh_data_root("update-page");
  Child ui = spawn_velumi({"--headless"}, data_root);
  Reaper reaper{ui.pid};
  auto port = headless_port(read_until(ui, "headless: open"));
  ASSERT_TRUE(port);
  const std::string origin = "http://127.0.0.1:" + std::to_string(*port);

  UpdateSite site;
  const std::string marker = (site.dir.path() / "relaunched").string();
  std::string package = velumi::testing::make_tar_gz({{"velumi", velumi::testing::marker_script(marker)}});
  // Some bulk, so that half of it is a visible share of a download.
  package += std::string(1 << 20, '\0');
  package.resize(package.size() & ~std::size_t{1});
  site.offer("0.62.0", package, site.key.signature_text(package), "## What's new\n\n- Faster pages");
  Gate held;
  serve_in_halves(site.server, package, held);

  UpdaterSettings settings{site.feed_url(), site.key.public_key_text(), kVersion, site.executable};
  auto updater = std::make_shared<Updater>(settings, std::make_shared<runtime::HttpClient>(
                                                         runtime::HttpSettings{}, runtime::HttpClientOptions{}));
  int relaunches = 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  GtkWidget* widget = private_web_view();
  auto* view = WEBKIT_WEB_VIEW(widget);
  gtk_container_add(GTK_CONTAINER(window), widget);
  install_shell_bridge(window, widget, BridgeOptions{origin, {}, [&] { ++relaunches; }, updater});
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, origin.c_str());

  // The check at start opens the prompt.
  ASSERT_TRUE(wait_for_page(view, dialog_shows("Update available") + " && " + dialog_shows("is ready to install")))
      << evaluate(view, kDialogText);
  EXPECT_EQ(evaluate(view, "document.querySelector('[role=dialog] strong')?.innerText"), "0.62.0");
  EXPECT_TRUE(wait_for_page(view, dialog_shows("What's new") + " && " + dialog_shows("Faster pages")));
  EXPECT_EQ(site.server.count("GET", "/velumi.tar.gz"), 0u) << "downloaded before the user pressed Update";
  save_snapshot(view, "update-prompt");

  // "Update": half of the package, then the rest; then the restart.
  evaluate(view, click_button("Update"));
  ASSERT_TRUE(wait_for_page(view, dialog_shows("Downloading update…") + " && " + dialog_shows("Velumi 0.62.0") +
                                      " && " + dialog_shows("50%")))
      << evaluate(view, kDialogText);
  save_snapshot(view, "update-downloading");
  held.release();
  for (auto deadline = std::chrono::steady_clock::now() + 60s; relaunches == 0 && std::chrono::steady_clock::now() < deadline;)
    pump();
  ASSERT_EQ(relaunches, 1) << evaluate(view, kDialogText);
  EXPECT_EQ(file_text(site.executable), velumi::testing::marker_script(marker));
  EXPECT_TRUE(wait_for_page(view, "!document.querySelector('[role=dialog]')"));

  // A newer release whose package was changed after signing: refused, with Retry.
  const std::string installed = file_text(site.executable);
  std::string tampered = package;
  tampered[tampered.size() / 3] ^= 0x01;
  site.offer("0.63.0", tampered, site.key.signature_text(package));
  webkit_web_view_reload(view);
  ASSERT_TRUE(wait_for_page(view, dialog_shows("Update available") + " && " + dialog_shows("0.63.0")))
      << evaluate(view, kDialogText);
  evaluate(view, click_button("Update"));
  ASSERT_TRUE(wait_for_page(view, dialog_shows("Update failed") + " && " + dialog_shows("Something went wrong while updating") +
                                      " && " + dialog_shows("the update's signature does not match")))
      << evaluate(view, kDialogText);
  EXPECT_EQ(evaluate(view, "String(!!" + dialog_button("Retry") + ")"), "true") << "no Retry button";
  save_snapshot(view, "update-failed");
  EXPECT_EQ(file_text(site.executable), installed);
  EXPECT_EQ(relaunches, 1);

  // The feed offers the running version: no prompt, and the About tab reads "Latest".
  site.server.clear_log();
  site.offer(kVersion, package, site.key.signature_text(package));
  webkit_web_view_reload(view);
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       site.server.count("GET", "/latest.json") == 0 && std::chrono::steady_clock::now() < deadline;)
    pump();
  ASSERT_TRUE(wait_for_page(view, "[...document.querySelectorAll('.menubar-trigger')].some((b) => b.innerText === 'Help')"));
  evaluate(view,
           "[...document.querySelectorAll('.menubar-trigger')].find((b) => b.innerText === 'Help')"
           ".dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }))");
  ASSERT_TRUE(wait_for_page(view, "[...document.querySelectorAll('[role=menuitem]')].some((i) => i.innerText === 'About')"));
  evaluate(view, "[...document.querySelectorAll('[role=menuitem]')].find((i) => i.innerText === 'About').click()");
  ASSERT_TRUE(wait_for_page(view, dialog_shows("Manga translation tool") + " && " + dialog_shows("Latest")))
      << evaluate(view, kDialogText);
  EXPECT_EQ(site.server.count("GET", "/latest.json"), 2u) << "the start check and the About tab's";
  EXPECT_EQ(evaluate(view, "String(document.body.innerText.includes('Update available'))"), "false");
  save_snapshot(view, "update-about-latest");

  gtk_widget_destroy(window);
  ::kill(ui.pid, SIGINT);
  wait_exit(ui);
  ::close(ui.out);
  ::unsetenv("DISPLAY");
  std::filesystem::remove_all(data_root);
}

// The middle of the prompt's primary button ("Update"): the lowest stretch
// of the accent colour (light or dark theme) in the right half of the
// centred dialog. The page behind the dialog is dimmed, so no other pixel
// has that colour exactly.
std::optional<std::pair<int, int>> primary_button(const image::DecodedImage& shot) {
  const int width = static_cast<int>(shot.width);
  auto accent = [&](int x, int y) {
    const std::uint8_t* p = &shot.pixels[(std::size_t(y) * shot.width + x) * 4];
    return (p[0] == 91 && p[1] == 91 && p[2] == 214) || (p[0] == 123 && p[1] == 123 && p[2] == 240);
  };
  int lowest = -1;
  for (int y = 0; y < static_cast<int>(shot.height); ++y)
    for (int x = width / 2; x < width / 2 + 260; ++x)
      if (accent(x, y)) lowest = y;
  if (lowest < 0) return std::nullopt;
  int left = width, right = -1, top = lowest, count = 0;
  for (int y = std::max(0, lowest - 40); y <= lowest; ++y)
    for (int x = width / 2; x < width / 2 + 260; ++x)
      if (accent(x, y)) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        ++count;
      }
  if (count < 300) return std::nullopt;
  return std::pair{(left + right) / 2, (top + lowest) / 2};
}

TEST(DesktopUpdate, UpdateReplacesTheRunningExecutableAndStartsItWithTheSameArguments) {
  VirtualDisplay xvfb;
  if (xvfb.name.empty()) VELUMI_SKIP_MISSING_ENVIRONMENT() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.name.c_str(), 1);

  // The installation: a copy of `velumi` in a folder of the test's own.
  UpdateSite site;
  std::filesystem::copy_file(VELUMI_BINARY, site.executable, std::filesystem::copy_options::overwrite_existing);
  ::chmod(site.executable.c_str(), 0755);
  const std::string marker = (site.dir.path() / "relaunched").string();
  const std::string package = velumi::testing::make_tar_gz({{"velumi", velumi::testing::marker_script(marker)}});
  site.offer("99.0.0", package, site.key.signature_text(package));
  // The feed answers once the window has drawn, so the prompt is the change that follows.
  Gate feed;
  site.server.on("GET", "/latest.json", [&, opened = feed.opened](const FakeRequest&, FakeResponse& r) {
    opened.wait();
    r.send(200, {{"Content-Type", "application/json"}},
           feed_json("99.0.0", site.server.url() + "/velumi.tar.gz", site.key.signature_text(package)));
  });

  auto data_root = fresh_data_root("update-window");
  Child child = spawn_velumi({"--cpu"}, data_root,
                             {{"VELUMI_UPDATE_ENDPOINT", site.feed_url()},
                              {"VELUMI_UPDATE_PUBKEY", site.key.public_key_text()}},
                             site.executable.string());
  Reaper reaper{child.pid};
  const XConnection connection(xvfb.name);
  Display* display = connection.display;
  ASSERT_NE(display, nullptr);
  Window window = wait_for_window(display, "Velumi");
  ASSERT_NE(window, 0u) << read_until(child, "never printed");
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attrs));

  // Drawn (the title bar's controls are there) and asking for the feed.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    if (site.server.count("GET", "/latest.json") > 0 && colours(grab(display, window, attrs.width, 32)) > 4) break;
  }
  ASSERT_EQ(site.server.count("GET", "/latest.json"), 1u) << "the window did not check for updates";
  const auto before = grab(display, window, attrs.width, attrs.height);
  feed.release();
  // The shell has handed the offer to the page, which opens the prompt.
  std::string output = read_until(child, "update offered");
  ASSERT_NE(output.find("update offered"), std::string::npos) << output;

  // "Update", pressed once the prompt shows it (the page dimmed, the button
  // drawn in full), and again while no download has started: a busy page
  // may miss a click, and a prompt still opening may move under it. What
  // is waited for is the download, never a still picture: the page behind
  // the prompt may animate all along.
  std::optional<std::pair<int, int>> button;
  image::DecodedImage shot;
  auto next_click = std::chrono::steady_clock::now();
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       site.server.count("GET", "/velumi.tar.gz") == 0 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    if (std::chrono::steady_clock::now() < next_click) continue;
    shot = grab(display, window, attrs.width, attrs.height);
    const bool dimmed = !std::equal(shot.pixels.begin(), shot.pixels.begin() + 4, before.pixels.begin());
    const auto found = dimmed ? primary_button(shot) : std::nullopt;
    if (found && !button) save_screenshot(shot, "window-update-prompt");
    if (found) button = found;  // under the pointer it shows another colour: the last place found holds
    if (!button) continue;
    XTestFakeMotionEvent(display, DefaultScreen(display), attrs.x + button->first, attrs.y + button->second,
                         CurrentTime);
    XTestFakeButtonEvent(display, Button1, True, 50);
    XTestFakeButtonEvent(display, Button1, False, 100);
    XFlush(display);
    next_click = std::chrono::steady_clock::now() + 5s;
  }
  if (!button) save_screenshot(shot, "window-update-prompt-missing");
  ASSERT_TRUE(button) << "no update prompt appeared (the window's last picture is window-update-prompt-missing.png)";
  ASSERT_GT(site.server.count("GET", "/velumi.tar.gz"), 0u) << "pressing Update started no download";
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the installed executable was not started";
  // The process that ran the window became the installed script, with the same arguments.
  int status = wait_exit(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(file_text(marker), "--cpu\n");
  EXPECT_EQ(file_text(site.executable), velumi::testing::marker_script(marker));
  ::close(child.out);
  ::unsetenv("DISPLAY");
  std::filesystem::remove_all(data_root);
}

}  // namespace
}  // namespace velumi::shell::testing
