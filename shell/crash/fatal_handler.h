#pragma once
// What ends the process on an unrecoverable failure, on any thread: a fatal
// signal (segmentation fault, bus error, arithmetic fault, illegal
// instruction, abort), `std::terminate` (an uncaught exception) or
// `fatal_error`. The handler logs the failure to the local sinks, sends it
// as a crash report and waits at most 2 seconds for that, shows the dialog
// "Velumi has stopped" through a helper process (this executable started
// again with `kCrashDialogFlag`, since the failing thread may be any
// thread and GTK belongs to the main one), and exits with code 1. Without a
// display, or while serving headless, it shows nothing and exits at once.

#include <source_location>
#include <string>
#include <string_view>

namespace velumi::shell {

inline constexpr std::string_view kCrashDialogTitle = "Velumi has stopped";
inline constexpr std::string_view kCrashDialogFlag = "--crash-dialog";
// The log target of the handler's own record (the logging bridge leaves it
// to the handler, which reports the crash itself).
inline constexpr std::string_view kCrashLogTarget = "velumi::crash";

// "Something went wrong and Velumi needs to close.\n\n{message}\n\nat {location}"
std::string crash_dialog_text(std::string_view message, std::string_view location);

// Installs the signal handlers and the terminate handler, once; the dialog is
// off until `set_crash_dialog_enabled(true)`.
void install_fatal_handler();
// On for the desktop window (a display is open), off for headless serving.
void set_crash_dialog_enabled(bool enabled);

// Ends the process through the handler: the message and where it was raised.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location location = std::source_location::current());

// The helper process's main: shows the dialog with argv[2] as its text and
// waits for OK. Where no display opens it prints the title and the text to
// stdout instead; 0 either way, 2 without a text.
int run_crash_dialog(int argc, char** argv);

}  // namespace velumi::shell
