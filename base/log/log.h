#pragma once
// Structured logging: a record has a level, a target naming the module
// (`velumi_app::pipeline`), a message and named fields. Records pass the level
// filter and go to every installed sink. The default sink writes through
// spdlog to stderr; tests install a CaptureSink to assert what was logged.
// A record written inside spans (base/log/span.h) carries their chain.
//
//   log::warn("velumi_app::pipeline", "pipeline step failed",
//             {{"engine", id}, {"page", page_index}, {"error", err.to_string()}});

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velumi::log {

enum class Level { trace, debug, info, warn, error, off };

struct Field {
  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  std::string key;
  std::string value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The spans open on the writing thread, outermost first:
  // "run:step{engine=lama-manga page=…}"; empty outside any span.
  std::string spans;

  // "message key=value key=value"
  std::string format() const;
  // The whole record but its level, as the log prints it:
  // "run:step{engine=lama-manga page=…}: velumi_app::pipeline: message key=value"
  // (without the chain and its colon outside any span).
  std::string format_line() const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Keeps every record it receives; for tests.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // True when some record at `level` has exactly this message.
  bool contains(Level level, std::string_view message) const;
  // Every record's `format_line`, one per line: lets a test assert that a
  // secret never reached any log record, spans included.
  std::string all_text() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a sink for the life of the returned guard.
class SinkGuard {
 public:
  explicit SinkGuard(std::shared_ptr<Sink> sink);
  ~SinkGuard();
  SinkGuard(const SinkGuard&) = delete;
  SinkGuard& operator=(const SinkGuard&) = delete;

 private:
  std::shared_ptr<Sink> sink_;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
// Whether records also go to stderr (on by default).
void set_stderr_enabled(bool enabled);

// Sets the level filter from a directive list such as "info" or
// "warn,velumi_app::pipeline=debug": a bare level is the default, and
// `target=level` applies to that target and every target below it
// (`velumi_app` covers `velumi_app::pipeline`). The longest match wins.
void set_filter(std::string_view directives);
// Reads the filter from VELUMI_LOG, default "info".
void init_from_env();
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::error, target, message, fields);
}

}  // namespace velumi::log
