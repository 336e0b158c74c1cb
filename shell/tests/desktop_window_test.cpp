// `velumi` with no arguments, on a virtual X display (Xvfb): one window
// at its size, centred, with its minimum size, showing the interface; closing
// it ends the process with 0.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/image/encode.h"
#include "shell/desktop_window.h"
#include "shell/shell_bridge.h"
#include "shell/tests/velumi_process.h"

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
  if (xvfb.name.empty()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.name.c_str(), 1);
  SCOPED_TRACE("display " + xvfb.name);
  auto data_root = fresh_data_root("window");
  Child child = spawn_velumi({}, data_root);
  Reaper reaper{child.pid};
  std::string output = read_until(child, "opening the window");
  ASSERT_NE(output.find("opening the window"), std::string::npos) << output;

  Display* display = XOpenDisplay(xvfb.name.c_str());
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
  auto png = image::encode_png(shot);
  ASSERT_TRUE(png);
  auto shot_path = std::filesystem::temp_directory_path() / "velumi-window.png";
  std::ofstream(shot_path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
  std::printf("screenshot: %s\n", shot_path.c_str());

  // The page's own close button (top right) goes through the shell bridge;
  // that it is drawn at all shows the bridge was offered to the page.
  // Clicked again every few seconds: on a loaded machine the first click can
  // land while the page is still busy with its start-up requests.
  bool closed_by_page = false;
  auto next_click = std::chrono::steady_clock::now();
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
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
  XCloseDisplay(display);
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
  if (xvfb.name.empty()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.name.c_str(), 1);
  auto data_root = fresh_data_root("window-bootstrap");
  // The runtime folder cannot be made: a file holds its name.
  std::ofstream(data_root / "runtime") << "not a folder";
  Child child = spawn_velumi({}, data_root);
  Reaper reaper{child.pid};

  Display* display = XOpenDisplay(xvfb.name.c_str());
  ASSERT_NE(display, nullptr);
  Window dialog = wait_for_window(display, "Velumi has stopped");
  ASSERT_NE(dialog, 0u) << read_until(child, "never printed");
  close_like_a_window_manager(display, dialog);
  int status = wait_exit(child);
  XCloseDisplay(display);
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
// posts to the handler directly.
std::string bridge_probe(const char* page_origin) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  install_shell_bridge(window, view, BridgeOptions{"http://127.0.0.1:4001", {}, {}});
  const char* html = R"(<script>
    const shown = typeof window.velumiShell;
    window.webkit.messageHandlers.velumiShell.postMessage(JSON.stringify({ op: "readDir", path: "/" }))
      .then(() => "answered", (e) => "refused: " + (e && e.message ? e.message : e))
      .then((r) => { document.title = shown + " | " + r; });
  </script>)";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, page_origin);
  std::string title;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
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
  VirtualDisplay xvfb;
  if (xvfb.name.empty()) GTEST_SKIP() << "Xvfb is not available";
  ::setenv("DISPLAY", xvfb.name.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::string own = bridge_probe("http://127.0.0.1:4001/");
  EXPECT_EQ(own.rfind("object | refused: access to this path is not allowed", 0), 0u) << own;
  std::string foreign = bridge_probe("http://127.0.0.1:4002/");
  EXPECT_EQ(foreign, "undefined | refused: not allowed from this page");
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace velumi::shell::testing
