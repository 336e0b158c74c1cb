#include <cstdio>
#include <cstdlib>
#include <variant>

#include "base/log/log.h"
#include "shell/command_line.h"
#include "shell/desktop_window.h"
#include "shell/headless.h"
#include "shell/runtime_startup.h"

int main(int argc, char** argv) {
  using namespace velumi::shell;
  auto parsed = parse_command_line(argc, argv);
  if (auto* early = std::get_if<EarlyExit>(&parsed)) {
    std::fputs(early->text.c_str(), early->code == 0 ? stdout : stderr);
    return early->code;
  }
  const auto& cli = std::get<CommandLine>(parsed);
  // Before any thread exists, so that Ctrl-C reaches only the waiting main thread.
  block_stop_signals();

  velumi::Result<void> result;
  if (cli.download) {
    result = download_runtime_packages(cli.cpu);
  } else if (!cli.headless && open_display()) {
    auto code = run_desktop(cli);
    if (code) {
      std::fflush(stdout);
      std::fflush(stderr);
      // The application's own threads may still be busy (a runtime download):
      // the closed window ends the process here, without tearing them down.
      // Every acknowledged edit is on disk already.
      std::_Exit(*code);
    }
    result = fail(std::move(code).error());
  } else {
    if (!cli.headless) {
      velumi::log::warn("velumi::app", "no display to open a window on: serving to a browser instead");
    }
    result = run_headless(cli);
  }
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().to_string().c_str());
    return 1;
  }
  return 0;
}
