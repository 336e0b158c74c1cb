/*
 * Gives fatal signals, uncaught exceptions and explicit fatal_error calls one common way out. Each
 * entry point reduces its cause to a message and a location and passes them to handle_fatal, which
 * logs, reports, shows a dialog and ends the process. The dialog runs in a second copy of the
 * program, started with a flag and the text, where run_crash_dialog takes over.
 * install_fatal_handler has to run before the signal and terminate paths take effect.
 */
#include "shell/crash/fatal_handler.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.h"
#include "shell/crash/crash_reporter.h"

extern char** environ;

namespace velumi::shell {

std::string crash_dialog_text(std::string_view message, std::string_view location) {
  return fmt::format("Something went wrong and Velumi needs to close.\n\n{}\n\nat {}", message, location);
}

namespace {

std::atomic<bool> dialog_enabled{false};
// Per thread, so it detects a failure inside the handler without mistaking a second thread's own
// crash for one.
thread_local bool handling = false;

bool display_available() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

void show_dialog(const std::string& text) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::string program = self.string();
  std::string flag(kCrashDialogFlag);
  // The child gets three arguments, which is the count run_crash_dialog requires, with the text at
  // index 2. A fresh process is used because this one's state may be damaged.
  char* argv[] = {program.data(), flag.data(), const_cast<char*>(text.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  // Blocks until the dialog is closed; a wait interrupted by a signal is started again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void handle_fatal(std::string_view message, std::string_view location) {
  if (handling) std::_Exit(1);  // a failure inside the handler itself
  handling = true;
  log::error(kCrashLogTarget, "Velumi has stopped", {{"message", message}, {"location", location}});
  if (auto reporter = bound_reporter()) {
    reporter->capture_crash(message, location);
    reporter->flush(std::chrono::seconds(2));
  }
  // _Exit skips the usual stdio cleanup, so buffered output has to be flushed by hand. It happens
  // before the dialog, which may stay open for a long time.
  std::fflush(nullptr);
  if (dialog_enabled.load() && display_available()) show_dialog(crash_dialog_text(message, location));
  std::_Exit(1);
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  // An abort is raised by a call rather than by a memory access, so it has no fault address to
  // show.
  std::string location = info && signal != SIGABRT
                             ? fmt::format("address {}", fmt::ptr(info->si_addr))
                             : std::string("unknown location");
  handle_fatal(fmt::format("fatal signal {}", signal_name(signal)), location);
}

void on_terminate() {
  std::string message = "unknown panic";
  if (auto current = std::current_exception()) {
    try {
      // Rethrowing is the way to recover the type of the exception. Types other than the three
      // caught below keep the text "unknown panic".
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& text) {
      message = text;
    } catch (const char* text) {
      message = text;
    } catch (...) {
    }
  }
  handle_fatal(message, "unknown location");
}

}  // namespace

void install_fatal_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Its own stack, so that a stack overflow still reaches the handler.
    static constexpr std::size_t kStackSize = 64 * 1024;
    // Never freed, because the kernel keeps the pointer for as long as the handlers are installed.
    static char* stack = new char[kStackSize];
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = kStackSize;
    ::sigaltstack(&alternate, nullptr);
    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    // SA_RESETHAND restores the default action on entry, so the same signal raised again does not
    // re-enter the handler. A different fatal signal still does, and the handling flag stops that
    // case.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signal, &action, nullptr);
    // on_terminate ends in _Exit, so abort is not reached and an uncaught exception is not
    // reported a second time as SIGABRT.
    std::set_terminate(on_terminate);
  });
}

void set_crash_dialog_enabled(bool enabled) { dialog_enabled.store(enabled); }

void fatal_error(std::string_view message, std::source_location location) {
  // The file's name without its folders: a build path names the builder's machine.
  handle_fatal(message, fmt::format("{}:{}", std::filesystem::path(location.file_name()).filename().string(),
                                    location.line()));
}

int run_crash_dialog(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* text = argv[2];
  // GTK is told of the program name only, so it does not try to parse the dialog flag or the text
  // as its own options.
  int gtk_argc = 1;
  char** gtk_argv = argv;
  if (!display_available() || !gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::printf("%.*s\n\n%s\n", static_cast<int>(kCrashDialogTitle.size()), kCrashDialogTitle.data(), text);
    return 0;
  }
  // The text goes in as an argument to "%s", so percent signs in an error message are shown
  // literally.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
  std::string title(kCrashDialogTitle);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return 0;
}

}  // namespace velumi::shell
