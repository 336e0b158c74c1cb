/*
 * Keeps a list of progress bars and paints them on the error stream from one background thread.
 * Downloads add, advance and finish bars from their own threads, and mutex_ guards the list, the
 * bars' counters and the drawing state. The callers only change numbers; the thread turns them
 * into text with line() and its helpers, which hold no state. drawn_lines_ remembers how far the
 * cursor must go back up for the next drawing.
 */
#include "runtime/downloads/console_progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace velumi::runtime {

struct ConsoleProgress::Bar {
  std::string name;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::uint64_t position = 0;
  // Zero stands for an unknown length and draws an empty bar.
  std::uint64_t length = 0;
};

ConsoleProgress::ConsoleProgress(bool draw) : draw_(draw) {}

ConsoleProgress::~ConsoleProgress() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the drawer cannot miss it between testing and waiting. The join
    // comes after the lock is released, because the drawer needs the mutex to wake and leave.
    stopping_ = true;
  }
  changed_.notify_all();
  if (drawer_.joinable()) drawer_.join();
}

std::shared_ptr<ConsoleProgress> ConsoleProgress::for_stderr() {
  return std::make_shared<ConsoleProgress>(::isatty(STDERR_FILENO) == 1);
}

std::shared_ptr<ConsoleProgress::Bar> ConsoleProgress::add(std::string name) {
  auto bar = std::make_shared<Bar>();
  bar->name = std::move(name);
  std::lock_guard lock(mutex_);
  bars_.push_back(bar);
  // The thread starts with the first bar, under the lock, so two callers cannot start two. It
  // blocks on the mutex until this call returns.
  if (draw_ && !drawer_.joinable()) drawer_ = std::thread([this] { draw_loop(); });
  changed_.notify_all();
  return bar;
}

void ConsoleProgress::set_length(const std::shared_ptr<Bar>& bar, std::uint64_t length) {
  std::lock_guard lock(mutex_);
  bar->length = length;
  // A transfer that starts over counts from zero again.
  bar->position = 0;
}

void ConsoleProgress::advance(const std::shared_ptr<Bar>& bar, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  bar->position += bytes;
}

void ConsoleProgress::finish(const std::shared_ptr<Bar>& bar) {
  std::lock_guard lock(mutex_);
  bars_.remove(bar);
  changed_.notify_all();
}

std::string ConsoleProgress::human_bytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1536 bytes become "1.50 KiB"; the bound on `unit` keeps larger values in TiB.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string ConsoleProgress::clock_text(std::chrono::seconds elapsed) {
  long long s = std::max<long long>(0, elapsed.count());
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string ConsoleProgress::line(const std::string& name, std::chrono::seconds elapsed, std::uint64_t position,
                                  std::uint64_t length, std::size_t width) {
  std::string eta = "0s";
  // The time left assumes the average rate so far: 25 of 100 bytes in 5 s is 5 bytes/s, so the
  // other 75 need "15s". The conditions also rule out a division by zero.
  if (length > 0 && position > 0 && position < length && elapsed.count() > 0) {
    double rate = static_cast<double>(position) / static_cast<double>(elapsed.count());
    eta = fmt::format("{}s", static_cast<long long>(static_cast<double>(length - position) / rate));
  }
  std::string head = fmt::format("{} [{}] [", name, clock_text(elapsed));
  std::string tail = fmt::format("] {}/{} ({})", human_bytes(position), human_bytes(length), eta);
  // The bar keeps at least 10 columns, so on a narrow terminal the line may exceed `width`.
  std::size_t bar_width = width > head.size() + tail.size() + 10 ? width - head.size() - tail.size() : 10;
  // The ratio is capped at 1, or a position beyond the length would make `bar_width - filled` wrap
  // around.
  std::size_t filled =
      length == 0 ? 0 : static_cast<std::size_t>(static_cast<double>(bar_width) * std::min(1.0, double(position) / double(length)));
  return head + std::string(filled, '#') + std::string(bar_width - filled, '-') + tail;
}

// The caller holds mutex_.
void ConsoleProgress::redraw_locked() {
  winsize size{};
  std::size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  std::string out;
  // Back to the first line of the last drawing, then each bar on a cleared line.
  for (std::size_t i = 0; i < drawn_lines_; ++i) out += "\x1b[1A";
  out += "\r";
  auto now = std::chrono::steady_clock::now();
  for (const auto& bar : bars_) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - bar->created);
    // One column stays free so that the line does not wrap, which would spoil the count of lines
    // to go back.
    out += "\x1b[2K" + line(bar->name, elapsed, bar->position, bar->length, width - 1) + "\n";
  }
  // Blanks lines of bars that are gone, then returns above them: with 3 drawn and 1 left, two
  // lines are cleared and the cursor goes up two.
  for (std::size_t i = bars_.size(); i < drawn_lines_; ++i) out += "\x1b[2K\n";
  for (std::size_t i = bars_.size(); i < drawn_lines_; ++i) out += "\x1b[1A";
  drawn_lines_ = bars_.size();
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

void ConsoleProgress::draw_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Sleeps without a timeout once nothing is left on screen. The drawn_lines_ test forces one
    // more redraw after the last bar ends, which wipes its line.
    if (bars_.empty() && drawn_lines_ == 0) {
      changed_.wait(lock, [&] { return stopping_ || !bars_.empty(); });
      continue;
    }
    redraw_locked();
    // Only stopping cuts the pause short, so adding or finishing bars does not speed up the
    // redraws.
    changed_.wait_for(lock, std::chrono::milliseconds(120), [&] { return stopping_; });
  }
}

}  // namespace velumi::runtime
