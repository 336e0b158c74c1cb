#include <alloca.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/cpu/denormals.h"
#include "base/log/log.h"
#include "base/memory/freed_memory.h"
#include "runtime/data_root.h"
#include "shell/crash/crash_reporter.h"
#include "shell/crash/file_log_sink.h"
#include "shell/crash/fatal_handler.h"
#include "shell/command_line.h"
#include "shell/desktop_window.h"
#include "shell/headless.h"
#include "shell/runtime_startup.h"
#include "shell/stop_signals.h"

namespace {

// The tensor code's OpenMP threads sleep at the end of a parallel region
// instead of spinning for milliseconds: they share the machine with the
// server, page imports and the user's other programs, and threads spinning
// while others wait for a core made the detector's page about ten times
// slower on a busy machine. libgomp reads the setting once, as it is
// loaded, from the environment the process started with (the C library
// resets the environment after this runs, so setenv would be lost): when
// the setting is missing, the executable starts itself again with it,
// before any library has run code. A value already set wins; if the
// restart fails, start-up goes on with libgomp's default.
constexpr char kWaitPolicy[] = "OMP_WAIT_POLICY=";

void prefer_sleeping_openmp_threads(int, char** argv, char** envp) {
  std::size_t count = 0;
  for (; envp[count]; ++count)
    if (std::strncmp(envp[count], kWaitPolicy, sizeof kWaitPolicy - 1) == 0) return;
  auto** env = static_cast<char**>(alloca((count + 2) * sizeof(char*)));
  std::memcpy(env, envp, count * sizeof(char*));
  static char passive[] = "OMP_WAIT_POLICY=passive";
  env[count] = passive;
  env[count + 1] = nullptr;
  ::execve("/proc/self/exe", argv, env);
}
[[gnu::section(".preinit_array"), gnu::used]] void (*run_before_libraries)(int, char**, char**) =
    prefer_sleeping_openmp_threads;

// Records go to stderr, to "logs/velumi.log" under the data root and, through
// the bridge, to the crash reporter.
void install_log_sinks(const std::shared_ptr<velumi::shell::CrashReporter>& reporter) {
  velumi::log::add_sink(std::make_shared<velumi::shell::ReporterSink>(reporter));
  auto folder = velumi::runtime::resolve_data_root() / "logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto file = velumi::shell::FileLogSink::open((folder / "velumi.log").string());
  if (!file) {
    velumi::log::warn("velumi::app", "no log file", {{"error", file.error().to_string()}});
    return;
  }
  velumi::log::add_sink(*file);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velumi::shell;
  velumi::set_up_freed_memory();
  velumi::cpu::flush_denormals_to_zero();
  if (argc >= 3 && std::string_view(argv[1]) == kCrashDialogFlag) return run_crash_dialog(argc, argv);
  auto crash_reporting = init_crash_reporting();
  if (!crash_reporting) {
    std::fprintf(stderr, "Error: %s\n", crash_reporting.error().to_string().c_str());
    return 1;
  }
  install_fatal_handler();
  auto parsed = parse_command_line(argc, argv);
  if (auto* early = std::get_if<EarlyExit>(&parsed)) {
    std::fputs(early->text.c_str(), early->code == 0 ? stdout : stderr);
    return early->code;
  }
  const auto& cli = std::get<CommandLine>(parsed);
  // Ctrl-C ends the process at once until the application is published.
  reset_stop_signals();
  install_log_sinks(crash_reporting->reporter());

  velumi::Result<void> result;
  if (cli.download) {
    result = download_runtime_packages(cli.cpu);
  } else if (!cli.headless && open_display()) {
    set_crash_dialog_enabled(true);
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
