// `velumi` with no arguments, on a virtual X display (Xvfb): one window
// at its size, centred, with its minimum size, showing the interface; closing
// it ends the process with 0.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/image/encode.h"
#include "base/json/value.h"
#include "base/tests/missing_environment.h"
#include "shell/desktop_window.h"
#include "shell/shell_bridge.h"
#include "shell/tests/private_web_view.h"
#include "shell/tests/velumi_process.h"
#include "runtime/testing/fake_http_server.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include "shell/tests/x_display.h"

namespace velumi::shell::testing {
namespace {

using namespace std::chrono_literals;

TEST(DesktopWindow, LoadsTheLoopbackAddressUnlessBoundToAnotherOne) {
  struct Case {
    std::string host;
    std::string address;
  };
  for (const Case& c : {Case{"127.0.0.1", "http://127.0.0.1:4001"}, Case{"localhost", "http://127.0.0.1:4001"},
                        Case{"0.0.0.0", "http://127.0.0.1:4001"}, Case{"::", "http://127.0.0.1:4001"},
                        Case{"192.168.1.20", "http://192.168.1.20:4001"}, Case{"fd00::5", "http://[fd00::5]:4001"}}) {
    EXPECT_EQ(window_address(c.host, 4001), c.address) << c.host;
  }
}

TEST(DesktopWindow, OpensAtItsSizeShowsTheInterfaceAndClosingEndsWith0) {
  VirtualDisplay xvfb;
  if (xvfb.name.empty()) VELUMI_SKIP_MISSING_ENVIRONMENT() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.name.c_str(), 1);
  SCOPED_TRACE("display " + xvfb.name);
  auto data_root = fresh_data_root("window");
  Child child = spawn_velumi({}, data_root);
  Reaper reaper{child.pid};
  std::string output = read_until(child, "opening the window");
  ASSERT_NE(output.find("opening the window"), std::string::npos) << output;

  const XConnection connection(xvfb.name);
  Display* display = connection.display;
  ASSERT_NE(display, nullptr);
  Window window = wait_for_window(display, "Velumi");
  ASSERT_NE(window, 0u) << output;

  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(display, window, &attrs));
  EXPECT_EQ(attrs.width, 1024);
  EXPECT_EQ(attrs.height, 768);
  // Centred on the 1280 × 1024 screen.
  EXPECT_EQ(attrs.x, 128);
  EXPECT_EQ(attrs.y, 128);

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display, window, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 900);
  EXPECT_EQ(hints.min_height, 600);

  // Velumi's icon, 32 × 32 (the first two values of the property).
  {
    Atom icon_atom = XInternAtom(display, "_NET_WM_ICON", False);
    Atom icon_type;
    int icon_format;
    unsigned long icon_items, icon_after;
    unsigned char* icon = nullptr;
    ASSERT_EQ(XGetWindowProperty(display, window, icon_atom, 0, 2, False, XA_CARDINAL, &icon_type, &icon_format,
                                 &icon_items, &icon_after, &icon),
              Success);
    ASSERT_NE(icon, nullptr) << "the window has no icon";
    ASSERT_EQ(icon_items, 2u);
    EXPECT_EQ(reinterpret_cast<unsigned long*>(icon)[0], 32u);
    EXPECT_EQ(reinterpret_cast<unsigned long*>(icon)[1], 32u);
    XFree(icon);
  }

  // No system title bar: the page draws its own window controls.
  Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, window, motif, 0, 5, False, AnyPropertyType, &type, &format, &items, &after,
                               &data),
            Success);
  ASSERT_NE(data, nullptr) << "the window asks for the system's decorations";
  {
    auto* motif_hints = reinterpret_cast<unsigned long*>(data);
    ASSERT_GE(items, 3u);
    EXPECT_TRUE(motif_hints[0] & 2) << "decorations are not set";
    EXPECT_EQ(motif_hints[2], 0u) << "the window keeps decorations";
    XFree(data);
  }

  // The interface has drawn once its title bar (window controls, menus) is
  // there: the start screen before it is one flat colour at the top.
  image::DecodedImage shot;
  constexpr int kTitleBarHeight = 32;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(200ms)) {
    if (colours(grab(display, window, attrs.width, kTitleBarHeight)) > 4) break;
  }
  shot = grab(display, window, attrs.width, attrs.height);
  EXPECT_GT(colours(grab(display, window, attrs.width, kTitleBarHeight)), 4u) << "the window shows no interface";
  save_screenshot(shot, "window-start");

  // The page's own close button (top right) goes through the shell bridge;
  // that it is drawn at all shows the bridge was offered to the page.
  // Clicked again every few seconds: on a loaded machine the first click can
  // land while the page is still busy with its start-up requests.
  bool closed_by_page = false;
  auto next_click = std::chrono::steady_clock::now();
  for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    if (find_window(display, "Velumi") == 0) {
      closed_by_page = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= next_click) {
      XTestFakeMotionEvent(display, DefaultScreen(display), attrs.x + attrs.width - 20, attrs.y + 15, CurrentTime);
      XTestFakeButtonEvent(display, Button1, True, 50);
      XTestFakeButtonEvent(display, Button1, False, 100);
      XFlush(display);
      next_click += 5s;
    }
  }
  EXPECT_TRUE(closed_by_page) << "the page's close button did not close the window";
  if (!closed_by_page) {
    close_like_a_window_manager(display, window);
  }
  int status = wait_exit(child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(child.out);
  ::unsetenv("DISPLAY");
  std::filesystem::remove_all(data_root);
}

// A bootstrap that fails behind the open window ends through the fatal-error
// handler: the dialog "Velumi has stopped" names the failure, and closing
// it ends the process with code 1.
TEST(DesktopWindow, AFailedBootstrapShowsTheCrashDialogAndEndsWith1) {
  VirtualDisplay xvfb;
  if (xvfb.name.empty()) VELUMI_SKIP_MISSING_ENVIRONMENT() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.name.c_str(), 1);
  auto data_root = fresh_data_root("window-bootstrap");
  // The runtime folder cannot be made: a file holds its name.
  std::ofstream(data_root / "runtime") << "not a folder";
  Child child = spawn_velumi({}, data_root);
  Reaper reaper{child.pid};

  const XConnection connection(xvfb.name);
  Display* display = connection.display;
  ASSERT_NE(display, nullptr);
  Window dialog = wait_for_window(display, "Velumi has stopped");
  ASSERT_NE(dialog, 0u) << read_until(child, "never printed");
  close_like_a_window_manager(display, dialog);
  int status = wait_exit(child);
  std::string output = read_until(child, "never printed");
  ASSERT_TRUE(WIFEXITED(status)) << status << output;
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("failed to bootstrap app: failed to prepare runtime"), std::string::npos) << output;
  ::close(child.out);
  ::unsetenv("DISPLAY");
  std::filesystem::remove_all(data_root);
}

// The bridge in a web view of this process: the application's page gets
// `window.velumiShell` and its calls answered (a path outside the chosen
// folders refused); a page of any other origin gets neither, even when it
// posts to the handler directly. (Frames: shell_bridge_frames_test.cpp.)
std::string bridge_probe(const char* page_origin) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = private_web_view();
  gtk_container_add(GTK_CONTAINER(window), view);
  install_shell_bridge(window, view, BridgeOptions{"http://127.0.0.1:4001", {}, {}});
  const char* html = R"(<script>
    const shown = typeof window.velumiShell;
    (window.velumiShell ? window.velumiShell.readDir("/")
                        : window.webkit.messageHandlers.velumiShell.postMessage(JSON.stringify({ op: "readDir", path: "/" })))
      .then(() => "answered", (e) => "refused: " + (e && e.message ? e.message : e))
      .then((r) => { document.title = shown + " | " + r; });
  </script>)";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, page_origin);
  std::string title;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
    g_main_context_iteration(nullptr, FALSE);
    const char* t = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    if (t != nullptr && *t != '\0') {
      title = t;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  gtk_widget_destroy(window);
  return title;
}

TEST(DesktopWindow, TheBridgeAnswersOnlyTheApplicationsPage) {
  if (in_process_display() == nullptr) VELUMI_SKIP_MISSING_ENVIRONMENT() << "Xvfb is not available";
  std::string own = bridge_probe("http://127.0.0.1:4001/");
  EXPECT_EQ(own.rfind("object | refused: access to this path is not allowed", 0), 0u) << own;
  std::string foreign = bridge_probe("http://127.0.0.1:4002/");
  EXPECT_EQ(foreign, "undefined | refused: not allowed from this page");
}

// Runs the main loop until `done` holds (a minute at most).
bool pump_until(const std::function<bool()>& done) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return done();
}

// The window's web view under `guard_navigation`: a script sending the
// page to another site or to another path of the application's address
// (one that would redirect away), or a load of a file asked of the view
// (as a dropped file makes) leaves the interface in place. Each
// attempt is waited for until the view has decided on it and, were it let
// through, would have started loading.
TEST(DesktopWindow, ThePageCannotBeSentAwayFromTheApplication) {
  if (in_process_display() == nullptr) VELUMI_SKIP_MISSING_ENVIRONMENT() << "Xvfb is not available";
  velumi::testing::FakeHttpServer app_site;
  velumi::testing::FakeHttpServer elsewhere;
  auto page = [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(200, {{"Content-Type", "text/html"}}, "<title>page</title><p>page</p>");
  };
  app_site.on("GET", "/", page);
  app_site.redirect("/leave", elsewhere.url() + "/away");
  elsewhere.on("GET", "/away", page);
  // In a folder of this run's own: another run may be removing its copy.
  const std::filesystem::path folder = fresh_data_root("navigation");
  const std::filesystem::path dropped = folder / "dropped-page.html";
  std::ofstream(dropped) << "<title>dropped</title>";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = private_web_view();
  auto* web_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Connected ahead of the guard: sees every navigation asked for.
  std::vector<std::string> asked;
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     static_cast<std::vector<std::string>*>(data)->push_back(
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                     return FALSE;
                   }),
                   &asked);
  guard_navigation(window, view, app_site.url());
  std::vector<std::string> committed;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_COMMITTED)
                       static_cast<std::vector<std::string>*>(data)->push_back(webkit_web_view_get_uri(v));
                   }),
                   &committed);
  const std::string home = app_site.url() + "/";
  webkit_web_view_load_uri(web_view, home.c_str());
  ASSERT_TRUE(pump_until([&] { return committed.size() == 1 && !webkit_web_view_is_loading(web_view); }));

  // A script's answer comes back after whatever the page began before it.
  auto round_trip = [&] {
    bool answered = false;
    webkit_web_view_evaluate_javascript(
        web_view, "1", -1, nullptr, nullptr, nullptr,
        +[](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &answered);
    return pump_until([&] { return answered; });
  };
  auto run_script = [&](const std::string& script) {
    webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  struct Attempt {
    const char* what;
    std::string target;  // the address the view is asked for in the end
    std::function<void()> act;
  };
  const Attempt attempts[] = {
      {"a script sends the page to another site", elsewhere.url() + "/away",
       [&] { run_script("location.href = '" + elsewhere.url() + "/away';"); }},
      // Refused before it could redirect away: another path of the application's address is no page of its own.
      {"another path of the application (which would redirect away)", app_site.url() + "/leave",
       [&] { run_script("location.href = '" + app_site.url() + "/leave';"); }},
      {"the view is asked to load a file", "file://" + dropped.string(),
       [&] { webkit_web_view_load_uri(web_view, ("file://" + dropped.string()).c_str()); }},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    asked.clear();
    attempt.act();
    ASSERT_TRUE(pump_until([&] { return std::ranges::find(asked, attempt.target) != asked.end(); }));
    ASSERT_TRUE(round_trip());
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(web_view); }));
    EXPECT_EQ(webkit_web_view_get_uri(web_view), home);
  }
  EXPECT_EQ(elsewhere.count("GET", "/away"), 0u);
  EXPECT_EQ(app_site.count("GET", "/leave"), 0u);
  EXPECT_EQ(committed, std::vector<std::string>{home});
  gtk_widget_destroy(window);
  std::filesystem::remove_all(folder);
}

// The drag source of the drop test, in a process of its own (a drag that
// starts in the window's own process counts as the page's own): a 120 × 120
// window at the screen's top left offering the addresses of
// VELUMI_DRAG_URIS (one per line) as a list of addresses.
TEST(DesktopWindow, DISABLED_DragSourceChild) {
  static std::string uris = std::getenv("VELUMI_DRAG_URIS") ? std::getenv("VELUMI_DRAG_URIS") : "";
  ASSERT_FALSE(uris.empty());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velumi drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     gchar** list = g_strsplit(uris.c_str(), "\n", -1);
                     gtk_selection_data_set_uris(data, list);
                     g_strfreev(list);
                   }),
                   nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { gtk_main_quit(); }),
                   nullptr);
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_widget_show_all(window);
  pump_until([&] { return gtk_widget_get_mapped(box); });
  std::printf("drag source ready\n");
  std::fflush(stdout);
  gtk_main();
}

// Drags with the first button from one point of the screen to another
// through XTest, running this process's main loop between the steps (the
// drop's messages reach the window through it).
void drag_with_pointer(Display* display, int from_x, int from_y, int to_x, int to_y) {
  auto step = [&] {
    XFlush(display);
    for (auto until = std::chrono::steady_clock::now() + 30ms; std::chrono::steady_clock::now() < until;)
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  };
  const int screen = DefaultScreen(display);
  XTestFakeMotionEvent(display, screen, from_x, from_y, CurrentTime);
  step();
  XTestFakeButtonEvent(display, Button1, True, CurrentTime);
  step();
  constexpr int kSteps = 40;
  for (int i = 1; i <= kSteps; ++i) {
    XTestFakeMotionEvent(display, screen, from_x + (to_x - from_x) * i / kSteps, from_y + (to_y - from_y) * i / kSteps,
                         CurrentTime);
    step();
  }
  for (int i = 0; i < 5; ++i) step();  // the target answers the last position
  XTestFakeButtonEvent(display, Button1, False, CurrentTime);
  step();
}

// A file dragged from another program onto the window: the page hears of
// it through the bridge (the path and where it was dropped), may read it
// (a dropped file is a chosen one), and the view never loads it.
TEST(DesktopWindow, AFileDroppedOnTheWindowReachesThePageAndIsNeverLoaded) {
  const VirtualDisplay* xvfb = in_process_display();
  if (xvfb == nullptr) VELUMI_SKIP_MISSING_ENVIRONMENT() << "Xvfb is not available";
  const std::filesystem::path folder = fresh_data_root("drop");
  const std::filesystem::path file = folder / "page one.png";
  std::ofstream(file, std::ios::binary) << "not really a png";

  velumi::testing::FakeHttpServer app_site;
  app_site.on("GET", "/", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(200, {{"Content-Type", "text/html"}}, R"(<title>waiting</title><script>
      window.velumiShell.onDragDrop((event) => {
        if (event.type !== "drop") return;
        window.velumiShell.readFile(event.paths[0]).then(
          (bytes) => { document.title = JSON.stringify(Object.assign(event, { read: bytes.length })); },
          (error) => { document.title = JSON.stringify(Object.assign(event, { read: String(error) })); });
      });
    </script>)");
  });
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  gtk_window_move(GTK_WINDOW(window), 300, 200);
  GtkWidget* view = private_web_view();
  auto* web_view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(window), view);
  guard_navigation(window, view, app_site.url());
  install_shell_bridge(window, view, BridgeOptions{app_site.url(), {}, {}});
  const std::string home = app_site.url() + "/";
  webkit_web_view_load_uri(web_view, home.c_str());
  gtk_widget_show_all(window);
  ASSERT_TRUE(pump_until([&] {
    const char* title = webkit_web_view_get_title(web_view);
    return title != nullptr && std::string_view(title) == "waiting" && gtk_widget_get_mapped(view);
  }));

  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  const std::string dragged = std::string(uri) + "\nhttps://example.com/page";
  Child source =
      spawn_velumi({"--gtest_filter=DesktopWindow.DISABLED_DragSourceChild", "--gtest_also_run_disabled_tests"}, folder,
                   {{"DISPLAY", xvfb->name},
                    {"VELUMI_DRAG_URIS", dragged},
                    // Under a sharded run the child would look for its test in this shard only.
                    {"GTEST_TOTAL_SHARDS", "1"},
                    {"GTEST_SHARD_INDEX", "0"}},
                   "/proc/self/exe");
  g_free(uri);
  Reaper reaper{source.pid};
  const std::string ready = read_until(source, "drag source ready");
  ASSERT_NE(ready.find("drag source ready"), std::string::npos) << ready;

  const XConnection connection(xvfb->name);
  Display* display = connection.display;
  ASSERT_NE(display, nullptr);
  drag_with_pointer(display, 60, 60, 300 + 250, 200 + 150);
  const bool heard = pump_until([&] {
    const char* title = webkit_web_view_get_title(web_view);
    return title != nullptr && title[0] == '{';
  });
  ASSERT_TRUE(heard) << "the page heard of no drop";
  auto event = json::parse(webkit_web_view_get_title(web_view));
  ASSERT_TRUE(event && event->is_object()) << webkit_web_view_get_title(web_view);
  EXPECT_EQ(event->find("type")->as_string(), "drop");
  const json::Array& paths = event->find("paths")->as_array();
  ASSERT_EQ(paths.size(), 1u) << "only local files are reported";
  EXPECT_EQ(paths[0].as_string(), file.string());
  const json::Value* position = event->find("position");
  EXPECT_NEAR(position->find("x")->as_number().as_double(), 250, 2);
  EXPECT_NEAR(position->find("y")->as_number().as_double(), 150, 2);
  EXPECT_EQ(event->find("read")->as_number().as_double(), 16) << "the page may read the dropped file";
  EXPECT_EQ(webkit_web_view_get_uri(web_view), home) << "the dropped file was loaded";
  gtk_widget_destroy(window);
  (void)wait_exit(source);
  ::close(source.out);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velumi::shell::testing
