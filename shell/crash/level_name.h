#pragma once
// The word a record's level is written as, in the local log and in reports.

#include <string_view>

#include "base/log/log.h"

namespace velumi::shell {

inline std::string_view level_name(log::Level level) {
  switch (level) {
    case log::Level::trace: return "trace";
    case log::Level::debug: return "debug";
    case log::Level::info: return "info";
    case log::Level::warn: return "warning";
    case log::Level::error: return "error";
    case log::Level::off: break;
  }
  return "fatal";
}

}  // namespace velumi::shell
