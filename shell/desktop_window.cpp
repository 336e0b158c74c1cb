/*
 * Runs the application as a desktop program: a local server, one GTK window whose web view loads
 * that server's page, and the GTK main loop between them. `run_desktop` starts the server first,
 * since the window's address comes from it, then hands the slow preparation and the wait for a
 * stop signal to two threads while the main thread builds the window and enters `gtk_main`.
 * Leaving that loop stops the server and, if a restart was asked for, replaces the process.
 * Navigation signals from the view go through `steer`, which reads the permitted origin from data
 * stored on the window by `guard_navigation`.
 */
#include "shell/desktop_window.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>
#include <thread>

#include "base/log/log.h"
#include "rpc/server/request_origin.h"
#include "shell/app_icon.h"
#include "shell/crash/fatal_handler.h"
#include "shell/headless.h"
#include "shell/navigation_policy.h"
#include "shell/shell_bridge.h"
#include "shell/stop_signals.h"
#include "shell/updater/updater.h"
#include "shell/version.h"

namespace velumi::shell {
namespace {

constexpr std::string_view kDesktopWindowLog = "velumi::app";

// The window opens at 1024 × 768 and the geometry hint stops it from shrinking below 900 × 600, so
// the default has to stay at or above the minimum in both directions.
constexpr int kWidth = 1024;
constexpr int kHeight = 768;
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 600;
constexpr int kIconSize = 32;

// The wildcard addresses a server may be bound to, with the IPv6 one also in its bracketed
// spelling. They say where to listen, not where to connect, so `window_address` replaces them.
bool is_any_address(const std::string& host) { return host == "0.0.0.0" || host == "::" || host == "[::]"; }

// A link the system cannot open costs a warning and nothing more: `steer` still reports the
// navigation as stopped, so the page stays where it is.
void open_with_system(GtkWidget* window, const char* uri) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(window), uri, GDK_CURRENT_TIME, &error)) {
    log::warn(kDesktopWindowLog, "failed to open a link", {{"uri", uri}, {"error", error ? error->message : ""}});
    g_clear_error(&error);
  }
}

// A WebKit type without a case of its own, including one added by a later library, is judged as
// `other`.
NavigationType navigation_type(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::link_clicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::form_submitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::back_forward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::form_resubmitted;
    default: return NavigationType::other;
  }
}

// Carries out `decide_navigation`; true when the navigation was stopped.
bool steer(GtkWidget* window, WebKitNavigationAction* action, bool new_window) {
  // WebKit may give no address; the policy then sees an empty one rather than a null pointer.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto* origin = static_cast<const std::string*>(g_object_get_data(G_OBJECT(window), "velumi-app-origin"));
  // The mask keeps Control (4) and Shift (1) and drops the rest: Control with Caps Lock (2) gives
  // 6, and 6 & 5 is 4, so the modifier counts as held; Caps Lock alone gives 0.
  const Navigation navigation{
      .uri = uri != nullptr ? uri : "",
      .type = navigation_type(webkit_navigation_action_get_navigation_type(action)),
      .new_tab_modifier = (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0,
      .new_window = new_window};
  switch (decide_navigation(navigation, origin != nullptr ? *origin : std::string_view())) {
    case NavigationVerdict::allow: return false;
    case NavigationVerdict::open_externally: open_with_system(window, uri); return true;
    case NavigationVerdict::refuse:
      log::warn(kDesktopWindowLog, "refused to leave the application's page", {{"uri", navigation.uri}});
      return true;
  }
  // Reached only by a verdict that is none of the enumerators; the navigation is then stopped, not
  // let through.
  return true;
}

// A page asking for a second window (a `_blank` link, `window.open`) gets
// none: the address goes to the system's handler.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer window) {
  // The verdict is not needed here: returning null denies the new view whatever it was, and
  // `steer` has already done any opening or logging.
  steer(GTK_WIDGET(window), action, true);
  return nullptr;
}

// Returning FALSE leaves the decision to WebKit's default handling; TRUE says it has been settled
// here, which is why the decision is ignored first. Response decisions must leave before the cast
// below, as they are of another class and carry no navigation action.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer window) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (!steer(GTK_WIDGET(window), action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void guard_navigation(GtkWidget* window, GtkWidget* view, const std::string& origin) {
  // The window owns this copy and the callback deletes it along with the window, so the caller's
  // string need not outlive the call. The key must match the one `steer` looks up; without the
  // data it would judge against an empty origin.
  g_object_set_data_full(G_OBJECT(window), "velumi-app-origin", new std::string(origin),
                         [](gpointer data) { delete static_cast<std::string*>(data); });
  g_signal_connect(view, "create", G_CALLBACK(on_create), window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window);
}

GdkPixbuf* window_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (loader == nullptr) return nullptr;  // no SVG loader on this system
  // Set before any data is written, so the SVG is rendered at this size and not scaled afterwards.
  gdk_pixbuf_loader_set_size(loader, kIconSize, kIconSize);
  const std::string_view svg = app_icon_svg();
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr) != FALSE;
  // Closing finishes the decoding, so the image is asked for only afterwards. It is done even when
  // the write failed, because a loader must be closed before its last reference is dropped.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
  GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the image it returns; without a reference of our own the image would go with
  // the loader below.
  if (icon != nullptr) g_object_ref(icon);
  g_object_unref(loader);
  return icon;
}

namespace {

GtkWidget* make_main_window(const std::string& address, BridgeOptions bridge) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), "Velumi");
  // The window takes its own reference to the icon, so ours is released. Without an icon the
  // window simply keeps the default one.
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  gtk_window_set_role(GTK_WINDOW(window), "main");
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The interface draws its own title bar and window controls through the
  // shell bridge.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);

  GtkWidget* view = webkit_web_view_new();
  // The navigation guard and the bridge are attached before the address is loaded, so that the
  // very first page already passes through them.
  guard_navigation(window, view, address);
  install_shell_bridge(window, view, std::move(bridge));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  gtk_widget_show_all(window);
  return window;
}

// The executable's path, read while it is the running file: once an update
// has replaced it, "/proc/self/exe" names the old, deleted file.
std::filesystem::path running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("/proc/self/exe") : path;
}

// The executable at `path` with the same arguments, in this process's
// place; returns only when that fails.
void relaunch_self(const std::filesystem::path& path) {
  // The arguments lie in this file one after another, each ended by a NUL. `argv` points into
  // `raw`, which therefore must not change once the pointers are taken. For "velumi", NUL, "a",
  // NUL (9 bytes) the starts are 0 and 7; the next would be 9, the size, which ends the loop.
  std::string raw;
  if (std::FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) raw.append(buf, n);
    std::fclose(f);
  }
  std::vector<char*> argv;
  for (std::size_t at = 0; at < raw.size(); at = raw.find('\0', at) + 1) argv.push_back(raw.data() + at);
  argv.push_back(nullptr);
  log::info(kDesktopWindowLog, "restarting");
  ::execv(path.c_str(), argv.data());
  log::error(kDesktopWindowLog, "failed to restart", {{"error", std::strerror(errno)}});
}

}  // namespace

// Unlike `gtk_init`, which ends the process when no display opens, this variant reports it.
bool open_display() { return gtk_init_check(nullptr, nullptr); }

// The result is both the page to load and the origin that navigation is held to, so the two agree.
// A host with a colon is an IPv6 literal and needs brackets, or its colons would run into the
// port's.
std::string window_address(const std::string& bound_host, std::uint16_t port) {
  if (is_any_address(bound_host) || rpc::is_loopback_host(bound_host)) return fmt::format("http://127.0.0.1:{}", port);
  if (bound_host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", bound_host, port);
  return fmt::format("http://{}:{}", bound_host, port);
}

Result<int> run_desktop(const CommandLine& cli) {
  auto [config, state, server] = VELUMI_TRY_VALUE(start_serving(cli));
  // The data folder and the HTTP settings are read here because `config` is moved into the
  // preparation thread below and must not be used after that.
  std::vector<std::filesystem::path> own_folders{config.data.path};
  const std::filesystem::path executable = running_executable();
  auto http = VELUMI_TRY_VALUE(runtime::build_http_client(runtime::HttpSettings::from_seconds(
      config.http.connect_timeout, config.http.read_timeout, config.http.max_retries)));
  auto updater = std::make_shared<Updater>(UpdaterSettings::from_build(kVersion, executable), std::move(http));

  // The window shows at once; runtime preparation may take long, and its
  // progress reaches the interface as download events.
  std::thread([config = std::move(config), state, cpu = cli.cpu, open_path = cli.open_path]() mutable {
    // Copied first, since the next line moves `config` away.
    auto data_dir = config.data.path;
    // `fatal_error` does not return, so a file from the command line is opened only after the
    // preparation has succeeded.
    if (auto booted = bootstrap_app(std::move(config), *state, cpu); !booted)
      fatal_error(fmt::format("failed to bootstrap app: {}", booted.error().to_string()));
    if (open_path) (void)open_file_from_command_line(*state, data_dir, *open_path);
  }).detach();

  // Ctrl-C in the terminal that started the program closes the window once
  // the application is ready; before that it ends the process at once.
  std::thread([] {
    wait_for_stop_signal();
    // GTK may be used only from the main thread, so the quit is queued for the main loop to run
    // there; the source removes itself after one run.
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }).detach();

  std::string address = window_address(server->host(), server->port());
  log::info(kDesktopWindowLog, "opening the window", {{"address", address}});
  // Static so that the callback below can set it without a capture and it can still be read once
  // the loop has ended.
  static bool relaunch_asked = false;
  make_main_window(address, BridgeOptions{address, std::move(own_folders),
                                          [] {
                                            relaunch_asked = true;
                                            gtk_main_quit();
                                          },
                                          std::move(updater)});
  gtk_main();
  // Has to come before the restart: a successful `execv` never returns. If the restart fails, the
  // run ends with 0 like an ordinary close.
  server->stop();
  if (relaunch_asked) relaunch_self(executable);
  return 0;
}

}  // namespace velumi::shell
