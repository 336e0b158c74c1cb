#pragma once
// The console display of download progress bars: one line per running
// download on the standard error stream,
//
//   {name} [{elapsed h:mm:ss}] [{bar}] {bytes}/{total bytes} ({time left})
//
// redrawn every 120 ms by one drawing thread while any bar lives, and only
// when the standard error stream is a terminal (otherwise bars are kept but
// never drawn).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velumi::runtime {

class ConsoleProgress {
 public:
  struct Bar;

  // `draw` false keeps the display silent (tests, a stream that is no terminal).
  explicit ConsoleProgress(bool draw);
  ~ConsoleProgress();
  ConsoleProgress(const ConsoleProgress&) = delete;
  ConsoleProgress& operator=(const ConsoleProgress&) = delete;

  // A display that draws when the standard error stream is a terminal.
  static std::shared_ptr<ConsoleProgress> for_stderr();

  std::shared_ptr<Bar> add(std::string name);
  void set_length(const std::shared_ptr<Bar>& bar, std::uint64_t length);
  void advance(const std::shared_ptr<Bar>& bar, std::uint64_t bytes);
  // Takes the bar off the display.
  void finish(const std::shared_ptr<Bar>& bar);

  // "1.50 MiB" style sizes; "h:mm:ss" times.
  static std::string human_bytes(std::uint64_t bytes);
  static std::string clock_text(std::chrono::seconds elapsed);
  // The line of one bar `width` columns wide.
  static std::string line(const std::string& name, std::chrono::seconds elapsed, std::uint64_t position,
                          std::uint64_t length, std::size_t width);

 private:
  void draw_loop();
  void redraw_locked();

  const bool draw_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Bar>> bars_;
  std::size_t drawn_lines_ = 0;
  bool stopping_ = false;
  std::thread drawer_;
};

}  // namespace velumi::runtime
