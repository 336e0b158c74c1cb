#include "runtime/secrets/testing/private_keyring.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace velumi::runtime::testing {

namespace {

constexpr int keyring_failed_to_start = 77;

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && access(fmt::format("{}/{}", dir, program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace

bool in_private_keyring() {
  const char* flag = std::getenv("VELUMI_PRIVATE_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1" && std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
}

PrivateKeyringRun run_under_private_keyring(std::string_view gtest_filter) {
  PrivateKeyringRun run;
  for (std::string_view program : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!on_path(program)) {
      run.skipped = true;
      run.skip_reason = fmt::format("`{}` is not installed", program);
      return run;
    }
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  char dir_template[] = "/tmp/velumi-keyring-XXXXXX";
  if (ec || mkdtemp(dir_template) == nullptr) {
    run.skipped = true;
    run.skip_reason = "cannot prepare a temporary home for the keyring";
    return run;
  }
  std::filesystem::path home = dir_template;
  std::filesystem::create_directories(home / "data");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all, ec);

  // The child runs one named test: the parent's shard settings would hide it.
  // The output goes to a file, not a pipe: a keyring daemon that the bus
  // activates inherits the session's descriptors and may outlive it, so a
  // pipe would never reach its end.
  const std::filesystem::path output_file = home / "output.txt";

  // The daemon reads the new keyring's password from stdin, creates and
  // unlocks the login keyring, and forks into the background of the private
  // session; dbus-run-session ends it with the session.
  std::string script = fmt::format(
      "printf velumi-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit {}; "
      "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=\"$1\"",
      keyring_failed_to_start);
  std::string command = fmt::format(
      "env -u DBUS_SESSION_BUS_ADDRESS -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX HOME={0} XDG_DATA_HOME={0}/data XDG_CONFIG_HOME={0}/config "
      "XDG_CACHE_HOME={0}/cache XDG_RUNTIME_DIR={0}/run VELUMI_PRIVATE_KEYRING=1 "
      "dbus-run-session -- sh -c {1} {2} {3} >{4} 2>&1 </dev/null",
      single_quoted(home.string()), single_quoted(script), single_quoted(self.string()), single_quoted(gtest_filter),
      single_quoted(output_file.string()));

  int status = std::system(command.c_str());
  if (status == -1) {
    run.skipped = true;
    run.skip_reason = "cannot start dbus-run-session";
  } else {
    if (std::FILE* file = std::fopen(output_file.c_str(), "rb")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) run.output.append(buffer, n);
      std::fclose(file);
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (run.exit_code == keyring_failed_to_start) {
      run.skipped = true;
      run.skip_reason = "gnome-keyring-daemon could not start in a private D-Bus session: " + run.output;
    } else if (run.exit_code == 127 || run.exit_code == 126) {
      run.skipped = true;
      run.skip_reason = "dbus-run-session could not start: " + run.output;
    }
  }
  std::filesystem::remove_all(home, ec);
  return run;
}

}  // namespace velumi::runtime::testing
