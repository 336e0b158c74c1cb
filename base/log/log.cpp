/*
 * Filters log records by level and target and hands those that pass to the installed sinks and,
 * unless switched off, to stderr through spdlog. One process-wide state holds the sinks and the
 * directives behind a shared mutex, with two atomics beside it that are read without the lock.
 * set_filter() turns text into a sorted directive list, enabled() takes the first directive that
 * covers the target, and write() builds the record only after that check. Sinks run on the writing
 * thread.
 */
#include "base/log/log.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <shared_mutex>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "base/log/span.h"

namespace velumi::log {
namespace {

struct Directive {
  std::string target;  // empty: the default
  Level level;
};

struct State {
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::vector<Directive> directives{{"", Level::info}};
  // The lowest level any directive lets through: below it nothing is
  // enabled, which a disabled span or record learns without the lock.
  std::atomic<Level> most_verbose{Level::info};
  std::atomic<bool> to_stderr{true};
};

// Built on first use, so logging works even from another file's static initialisers.
State& state() {
  static State s;
  return s;
}

bool parse_level(std::string_view text, Level& out) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
  // Names match exactly and in lower case; on failure `out` is left untouched.
  for (auto [name, level] : names) {
    if (text == name) {
      out = level;
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "velumi_app" covers "velumi_app" and "velumi_app::pipeline" but not "velumi_app2", because what
// follows the prefix must start with "::".
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

spdlog::logger& stderr_logger() {
  static auto logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("velumi", sink);
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
    // spdlog's own level is opened fully, so that only the directives decide what is printed.
    l->set_level(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

}  // namespace

std::string Record::format() const {
  std::string out = message;
  for (const auto& f : fields) fmt::format_to(std::back_inserter(out), " {}={}", f.key, f.value);
  return out;
}

std::string Record::format_line() const {
  std::string out;
  if (!spans.empty()) fmt::format_to(std::back_inserter(out), "{}: ", spans);
  fmt::format_to(std::back_inserter(out), "{}: {}", target, format());
  return out;
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool CaptureSink::contains(Level level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  // Compares the bare message, without fields or spans.
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.level == level && r.message == message; });
}

std::string CaptureSink::all_text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& r : records_) out += r.format_line() + "\n";
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

SinkGuard::SinkGuard(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) { add_sink(sink_); }
SinkGuard::~SinkGuard() { remove_sink(sink_); }

void add_sink(std::shared_ptr<Sink> sink) {
  std::unique_lock lock(state().mutex);
  state().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  std::unique_lock lock(state().mutex);
  // Removes every entry holding this pointer, so a sink added twice is gone after one call.
  std::erase(state().sinks, sink);
}

void set_stderr_enabled(bool enabled) { state().to_stderr = enabled; }

// Everything is parsed into locals first, so the lock is held only for the swap. For
// "warn,velumi_app::pipeline=debug" the list becomes the pipeline at debug, then the empty target
// at warn, and most_verbose becomes debug. An item whose level after '=' is unknown is dropped.
void set_filter(std::string_view directives) {
  std::vector<Directive> parsed;
  Level fallback = Level::info;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    Level level;
    if (eq == std::string_view::npos) {
      // With several bare levels the last one wins.
      if (parse_level(item, level)) fallback = level;
      else parsed.push_back({std::string(item), Level::trace});  // a bare target: everything
    } else if (parse_level(trim(item.substr(eq + 1)), level)) {
      parsed.push_back({std::string(trim(item.substr(0, eq))), level});
    }
  }
  // The empty target covers everything and sorts last, so each lookup ends in a match.
  parsed.push_back({"", fallback});
  // Longest target first, so the first covering directive is the most specific.
  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  Level most_verbose = Level::off;
  for (const Directive& d : parsed) most_verbose = std::min(most_verbose, d.level);
  std::unique_lock lock(state().mutex);
  state().directives = std::move(parsed);
  // Stored under the same lock as the directives it was computed from; it must be their minimum,
  // or the shortcut in enabled() would reject records a directive lets through.
  state().most_verbose = most_verbose;
}

void init_from_env() {
  const char* value = std::getenv("VELUMI_LOG");
  // An empty variable counts as unset.
  set_filter(value && *value ? value : "info");
}

bool enabled(Level level, std::string_view target) {
  // Off is a threshold, not a level to log at, so it is refused here.
  if (level == Level::off || level < state().most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(state().mutex);
  for (const auto& d : state().directives) {
    if (covers(d.target, target)) return level != Level::off && level >= d.level;
  }
  return false;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  // The record owns copies of its text, so a sink may keep it after the caller's views are gone.
  Record record{level, std::string(target), std::string(message), std::vector<Field>(fields),
                std::string(current_span_chain())};
  // The list is copied so that sinks run without the lock: a sink may then log or add and remove
  // sinks itself without deadlock. The shared pointers keep a sink alive if it is removed
  // meanwhile, though it may still get this record.
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::shared_lock lock(state().mutex);
    sinks = state().sinks;
  }
  for (const auto& sink : sinks) sink->write(record);
  // The line is passed as an argument, so braces in a message are not read as format placeholders.
  if (state().to_stderr) stderr_logger().log(to_spdlog(level), "{}", record.format_line());
}

}  // namespace velumi::log
