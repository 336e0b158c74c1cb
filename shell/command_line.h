#pragma once
// The process switches: parsed once at start.
//
// Besides the switches, one optional positional argument is accepted: the
// path of a project archive (".vlm") that the file manager passes when the
// user opens such a file with Velumi.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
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
  // The file the program was asked to open, as given.
  std::optional<std::filesystem::path> open_path;
};

// What to print, and the exit code, when the command line asks for help or
// the version (0, on standard output) or is malformed (2, on standard error).
struct EarlyExit {
  std::string text;
  int code = 0;
};
std::variant<CommandLine, EarlyExit> parse_command_line(int argc, const char* const* argv);

}  // namespace velumi::shell
