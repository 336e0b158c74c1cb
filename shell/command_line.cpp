#include "shell/command_line.h"

#include <sstream>

#include <CLI/CLI.hpp>

#include "shell/version.h"

namespace velumi::shell {

std::variant<CommandLine, EarlyExit> parse_command_line(int argc, const char* const* argv) {
  CommandLine cl;
  CLI::App app{"Velumi: translate comic and manga pages", "velumi"};
  app.set_version_flag("-V,--version", kVersion);
  app.add_flag("-d,--download", cl.download, "Fetch the runtime packages and exit");
  app.add_flag("--cpu", cl.cpu, "Run models on the CPU only");
  app.add_option("-p,--port", cl.port, "Serve on exactly this port");
  app.add_option("--host", cl.host, "Address to bind (default 127.0.0.1)");
  app.add_flag("--headless", cl.headless, "No window; serve the user interface to a browser");
  app.add_flag("--debug", cl.debug, "Show a console");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    return EarlyExit{out.str() + err.str(), code};
  }
  return cl;
}

}  // namespace velumi::shell
