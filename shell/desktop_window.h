#pragma once
// Desktop mode: the server starts as in headless mode, then one window,
// "main", shows the interface it serves in a web view (GTK 3 and
// WebKitGTK). The application is made ready on a thread of its own while
// the window loads; the window's close ends the process with 0.

#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "shell/command_line.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GtkWidget GtkWidget;

namespace velumi::shell {

// Connects to the display; false when there is none (no X or Wayland
// session), and desktop mode is then impossible. Call before any thread
// that may touch GTK exists.
bool open_display();

// The address the window loads: the loopback address for a server bound
// to loopback or to every interface, else the address actually bound.
std::string window_address(const std::string& bound_host, std::uint16_t port);

// Keeps `view` on the pages of `origin` (`decide_navigation`): a
// navigation away is refused, links that leave go to the system's handler.
void guard_navigation(GtkWidget* window, GtkWidget* view, const std::string& origin);

// Velumi's icon at the window's 32 × 32 (a new reference), or null where
// the system cannot read SVG.
GdkPixbuf* window_icon();

// The whole desktop run; returns the exit code once the window is closed.
Result<int> run_desktop(const CommandLine& cli);

}  // namespace velumi::shell
