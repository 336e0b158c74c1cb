// Where the data root is: the forcing variable, then the XDG data home.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/tests/env_guard.h"
#include "runtime/data_root.h"

namespace velumi::runtime {
namespace {

TEST(DataRoot, FollowsTheVariableThenTheXdgDataHome) {
  const passwd* entry = getpwuid(getuid());
  const std::string account_home = entry != nullptr ? entry->pw_dir : "";
  struct Row {
    std::optional<std::string> forced, xdg, home;
    std::string expected;
  };
  const Row rows[] = {
      {"/forced/root", "/xdg", "/home/u", "/forced/root"},
      {"relative/root", "/xdg", "/home/u", "relative/root"},  // unchanged, not made absolute
      {"  ", "/xdg", "/home/u", "  "},                        // blanks count as set
      {"", "/xdg", "/home/u", "/xdg/Velumi"},                 // empty falls through
      {std::nullopt, "/xdg/", "/home/u", "/xdg/Velumi"},
      {std::nullopt, "relative-xdg", "/home/u", "/home/u/.local/share/Velumi"},  // XDG ignores relative paths
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/Velumi"},
      {std::nullopt, std::nullopt, std::nullopt, account_home + "/.local/share/Velumi"},
      {"\xff\xfe", "/xdg", "/home/u", "/xdg/Velumi"},  // not valid Unicode: ignored
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EnvGuard env;
    env.set("VELUMI_DATA_ROOT", row.forced);
    env.set("XDG_DATA_HOME", row.xdg);
    env.set("HOME", row.home);
    std::filesystem::path root = resolve_data_root();
    EXPECT_EQ(root, std::filesystem::path(row.expected));
    if (!row.forced || row.forced->empty()) { EXPECT_TRUE(root.is_absolute()); }
  }
}

}  // namespace
}  // namespace velumi::runtime
