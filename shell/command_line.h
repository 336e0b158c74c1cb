#pragma once
// The process switches: parsed once at start.

#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace velumi::shell {

struct CommandLine {
  bool download = false;  // fetch the runtime packages and exit
  bool cpu = false;       // no GPU
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  bool headless = false;
  bool debug = false;
  bool version = false;
};

// Parses argv. `help_text` receives the text to print and the exit code when
// the command line asks for help or version output or is malformed.
struct EarlyExit {
  std::string text;
  int code = 0;
};
std::variant<CommandLine, EarlyExit> parse_command_line(int argc, const char* const* argv);

}  // namespace velumi::shell
