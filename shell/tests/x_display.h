#pragma once
// A virtual X display (Xvfb) of a test's own and what the window tests do
// with it: find a window by its title, grab its pixels, close it as a
// window manager would. Xlib's macros (None, Bool, Status) clash with other
// headers: a test file that includes this one is left out of the unity
// batches and includes it last.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
  // finish took the other's clients down with it. A number another run
  // holds makes that server end at once; the next number is tried.
  VirtualDisplay() {
    const int first = 100 + static_cast<int>(::getpid() % 800);
    for (int number = first; number < first + 20 && keeper == nullptr; ++number) {
      if (start(number) == Started::xvfb_missing) break;
    }
    if (keeper == nullptr) name.clear();
  }

  enum class Started { yes, display_taken, xvfb_missing };

  // Starts Xvfb on display `number` and connects to it. A server that is
  // merely slow (a loaded machine) is waited for, a minute at most.
  Started start(int number) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Started::xvfb_missing;
    const std::string display = ":" + std::to_string(number);
    const std::string fd = std::to_string(fds[1]);
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::fcntl(fds[1], F_SETFD, 0);  // Xvfb writes its display number here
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
    if (pid < 0) {
      ::close(fds[0]);
      pid = -1;
      return Started::xvfb_missing;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The read end stays open until the display is confirmed: Xvfb writes
    // the number and its line feed apart, and a closed pipe would end it on
    // the second write.
    const std::string announced = read_line(fds[0], deadline);
    int status = 0;
    bool ended = false;
    if (announced == std::to_string(number)) {
      name = display;
      while ((keeper = XOpenDisplay(name.c_str())) == nullptr && std::chrono::steady_clock::now() < deadline &&
             !(ended = ::waitpid(pid, &status, WNOHANG) == pid))
        std::this_thread::sleep_for(20ms);
    }
    ::close(fds[0]);
    if (keeper != nullptr) return Started::yes;
    // The display is taken, or the server did not come up in time.
    if (!ended) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
    name.clear();
    return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? Started::xvfb_missing : Started::display_taken;
  }

  // The first line written to `fd`, without its line feed: what came before
  // the end of the file or the deadline, when no line feed came.
  static std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return line;
      pollfd ready{fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return line;
      char buf[32];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return line;
      line.append(buf, static_cast<std::size_t>(n));
      if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    }
  }

  ~VirtualDisplay() {
    if (keeper != nullptr) XCloseDisplay(keeper);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The test's own connection to a display, closed when it goes out of scope,
// also when an assertion returns early: declared after the display's
// VirtualDisplay, it is closed before that server ends (a connection whose
// server is gone ends the whole test process in Xlib's I/O error handler).
struct XConnection {
  Display* const display;
  explicit XConnection(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection() {
    if (display != nullptr) XCloseDisplay(display);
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

// The window once it is shown, or 0 after two minutes.
inline Window wait_for_window(Display* display, const char* title) {
  Window window = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; window == 0 && std::chrono::steady_clock::now() < deadline;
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

// Writes the screenshot `<name>.png` into the build's "window-screens"
// folder through `write` (true when it wrote the path it is given): a file
// of this process's own, renamed into place, so that runs side by side
// never leave half a picture there.
template <class Write>
void save_screen(const std::string& name, Write write) {
  const std::filesystem::path folder = VELUMI_WINDOW_SCREENS_DIR;
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / (name + ".png");
  const std::filesystem::path own = folder / (name + ".png." + std::to_string(::getpid()));
  std::error_code ignored;
  if (write(own)) {
    std::filesystem::rename(own, path, ignored);
    std::printf("screenshot: %s\n", path.c_str());
  }
  std::filesystem::remove(own, ignored);
}

inline void save_screenshot(const image::DecodedImage& shot, const std::string& name) {
  save_screen(name, [&](const std::filesystem::path& path) {
    auto png = image::encode_png(shot);
    if (!png) return false;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    return static_cast<bool>(out.flush());
  });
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
