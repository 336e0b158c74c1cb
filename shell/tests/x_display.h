#pragma once
// A virtual X display (Xvfb) of a test's own and what the window tests do
// with it: find a window by its title, grab its pixels, close it as a
// window manager would. Xlib's macros (None, Bool, Status) clash with other
// headers: a test file that includes this one is left out of the unity
// batches and includes it last.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/image/encode.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace velumi::shell::testing {

using namespace std::chrono_literals;

// A virtual display of the test's own, ended with it.
struct VirtualDisplay {
  pid_t pid = -1;
  std::string name;
  // Held open for the display's life: the server never sees its last client
  // leave, so it never resets under a client that is just connecting.
  Display* keeper = nullptr;

  // Each test process asks for display numbers of its own (from its pid)
  // instead of letting Xvfb scan from :0: two servers scanning at once in
  // parallel test shards could end up on one display, and the first to
  // finish took the other's clients down with it.
  VirtualDisplay() {
    const int first = 100 + static_cast<int>(::getpid() % 800);
    for (int number = first; number < first + 20 && name.empty(); ++number) start(number);
    if (name.empty()) return;
    // Up once a client gets in (slow on a loaded machine).
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      if ((keeper = XOpenDisplay(name.c_str())) != nullptr) return;
    }
    name.clear();
  }

  // Starts Xvfb on display `number`; `name` stays empty when it cannot have it.
  void start(int number) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string display = ":" + std::to_string(number);
    const std::string fd = std::to_string(fds[1]);
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The server ends with the test process, also when that is killed,
      // and never holds the test's output open (a runner reading it would
      // wait for an orphaned server).
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n > 0) {
      name = display;
      return;
    }
    // The display is taken (or Xvfb is missing): that server has ended.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  ~VirtualDisplay() {
    if (keeper != nullptr) XCloseDisplay(keeper);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The display of the GTK widgets made in this process: GTK binds to the
// first display it opens, so every test that makes them shares one, which
// lasts until the process ends. Null when Xvfb cannot be had.
// DISPLAY names it again on each call: the web views' helper processes
// read it, and tests of other displays set it to theirs.
inline const VirtualDisplay* in_process_display() {
  static VirtualDisplay xvfb;
  static const bool ready = !xvfb.name.empty() && ::setenv("DISPLAY", xvfb.name.c_str(), 1) == 0 &&
                            gtk_init_check(nullptr, nullptr);
  if (!ready) return nullptr;
  ::setenv("DISPLAY", xvfb.name.c_str(), 1);
  return &xvfb;
}

// A window listed by XQueryTree may be gone by the time it is asked for its
// name: Xlib's default handler would end the test process on that BadWindow.
inline int ignore_vanished_windows(Display*, XErrorEvent*) { return 0; }

inline Window find_window(Display* display, const char* title) {
  XSync(display, False);
  auto* previous = XSetErrorHandler(ignore_vanished_windows);
  struct Restore {
    Display* display;
    XErrorHandler previous;
    ~Restore() {
      XSync(display, False);
      XSetErrorHandler(previous);
    }
  } restore{display, previous};
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (std::string_view(name) == title && XGetWindowAttributes(display, children[i], &attrs) &&
          attrs.map_state == IsViewable)
        found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The window once it is shown, or 0 after 30 s.
inline Window wait_for_window(Display* display, const char* title) {
  Window window = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; window == 0 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(50ms))
    window = find_window(display, title);
  return window;
}

inline image::DecodedImage grab(Display* display, Window window, int width, int height) {
  image::DecodedImage shot{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), image::kRgba8, {}};
  XImage* x = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
  if (x == nullptr) return shot;
  shot.pixels.reserve(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int xx = 0; xx < width; ++xx) {
      unsigned long p = XGetPixel(x, xx, y);
      shot.pixels.insert(shot.pixels.end(), {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), 255});
    }
  }
  XDestroyImage(x);
  return shot;
}

inline std::size_t colours(const image::DecodedImage& shot) {
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i + 3 < shot.pixels.size(); i += 4)
    seen.insert(shot.pixels[i] << 16 | shot.pixels[i + 1] << 8 | shot.pixels[i + 2]);
  return seen.size();
}

// A failed assertion must not leave the window's process behind.
struct Reaper {
  pid_t pid;
  ~Reaper() {
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The close request a window manager sends when the user closes a window.
inline void close_like_a_window_manager(Display* display, Window window) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &close);
  XFlush(display);
}

}  // namespace velumi::shell::testing
