/*
 * Registers the project file type with the user's desktop by writing an icon, a MIME definition
 * and a desktop entry under one data folder and then refreshing the databases built from them. The
 * overload without arguments finds that folder and the running executable, calls the other one and
 * turns its failure into a warning. The three files refer to each other through the shared icon
 * name and MIME type constants, so a change to either constant reaches them all.
 */
#include "shell/file_association.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <span>

#include "base/fs/atomic_write.h"
#include "base/log/log.h"
#include "shell/app_icon.h"
#include "shell/desktop_entry.h"

// POSIX leaves this declaration to the program. Passing it on gives the tools the same environment
// as this process.
extern char** environ;

namespace velumi::shell {
namespace {

constexpr std::string_view kFileAssociationLog = "velumi::app";

// Folders that already exist are no error.
Result<void> write_text(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("failed to create `{}`: {}", path.parent_path().string(), ec.message());
  return write_file_atomically(path, std::as_bytes(std::span(text.data(), text.size())));
}

// Runs `tool folder` from the PATH and waits for it; a missing tool or
// its failure changes nothing for the caller.
void run_quietly(const char* tool, const std::filesystem::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The tool gets no input, and its output and errors do not reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // `argv` takes writable pointers, so the text is kept in a string of its own that outlives the
  // spawn.
  std::string folder_text = folder.string();
  char* argv[] = {const_cast<char*>(tool), folder_text.data(), nullptr};
  pid_t pid = 0;
  // The result is an error number, zero for success; only then is there a child to wait for.
  if (::posix_spawnp(&pid, tool, &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    // A signal can interrupt the wait, which is then taken up again so that the child is reaped.
    // Its status is not looked at.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

std::filesystem::path xdg_data_home() {
  // A relative or empty value is passed over, as the XDG rules ask for an absolute path.
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home == '/') return home;
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local" / "share";
  return {};
}

std::string project_mime_xml() {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      "  <mime-type type=\"{}\">\n"
      "    <comment>Velumi Document</comment>\n"
      "    <icon name=\"{}\"/>\n"
      "    <sub-class-of type=\"application/zip\"/>\n"
      "    <glob pattern=\"*.vlm\"/>\n"
      "  </mime-type>\n"
      "</mime-info>\n",
      kProjectMimeType, kIconName);
}

Result<void> register_file_association(const std::filesystem::path& data_home, const std::filesystem::path& exe) {
  // An executable the entry cannot name registers nothing.
  const std::string entry = VELUMI_TRY_VALUE(desktop_entry(exe));
  // Writing stops at the first failure: files already written stay, and the databases are not
  // refreshed.
  VELUMI_TRY(write_text(data_home / "icons" / "hicolor" / "scalable" / "apps" / (std::string(kIconName) + ".svg"),
                        std::string(app_icon_svg())));
  VELUMI_TRY(write_text(data_home / "mime" / "packages" / "velumi.xml", project_mime_xml()));
  VELUMI_TRY(write_text(data_home / "applications" / "velumi.desktop", entry));
  // The file manager reads the compiled databases, not the files above.
  run_quietly("update-mime-database", data_home / "mime");
  run_quietly("update-desktop-database", data_home / "applications");
  return {};
}

void register_file_association() {
  auto data_home = xdg_data_home();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a data folder or a path for the executable there is nothing to register, and it
  // returns without a log entry.
  if (data_home.empty() || ec) return;
  if (auto done = register_file_association(data_home, exe); !done) {
    log::warn(kFileAssociationLog, "failed to register the project file type", {{"error", done.error().to_string()}});
  }
}

}  // namespace velumi::shell
