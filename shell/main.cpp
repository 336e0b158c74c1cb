#include <cstdio>
#include <variant>

#include "shell/command_line.h"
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
  } else {
    // The desktop window is not part of this build: every run serves headless.
    result = run_headless(cli);
  }
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().to_string().c_str());
    return 1;
  }
  return 0;
}
