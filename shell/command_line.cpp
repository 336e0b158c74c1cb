/*
 * Turns the argument vector into either a filled CommandLine or the text and exit code to end
 * with. CLI11 writes straight into the fields of the local CommandLine, so a switch that is not
 * given keeps its default or stays an empty optional.
 */
#include "shell/command_line.h"

#include <fmt/format.h>

#include <sstream>

#include <CLI/CLI.hpp>

#include "shell/version.h"

namespace velumi::shell {

// Exit code of a command line that cannot be parsed, whatever CLI11's own
// code for the kind of failure is.
constexpr int kParseErrorExit = 2;

std::variant<CommandLine, EarlyExit> parse_command_line(int argc, const char* const* argv) {
  CommandLine cl;
  CLI::App app{"Manga translation tools", "velumi"};
  app.set_version_flag("-V,--version", fmt::format("velumi {}", kVersion));
  app.add_flag("-d,--download", cl.download, "Download dynamic libraries and exit");
  app.add_flag("--cpu", cl.cpu, "Force CPU even if GPU is available");
  app.add_option("-p,--port", cl.port, "Bind to a specific port")->option_text("PORT");
  app.add_option("--host", cl.host, "Bind the HTTP service to a specific host instead of 127.0.0.1")
      ->option_text("HOST");
  app.add_flag("--headless", cl.headless, "Run without GUI");
  app.add_flag("--debug", cl.debug, "Enable debug console output");
  app.add_option("path", cl.open_path, "Project archive to open");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as ParseError, with code 0. exit writes their text to
    // out and real errors to err; any nonzero code then becomes 2.
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    if (code != 0) code = kParseErrorExit;
    return EarlyExit{out.str() + err.str(), code};
  }
  return cl;
}

}  // namespace velumi::shell
