#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/command_line.h"
#include "shell/version.h"

namespace velumi::shell {
namespace {

std::variant<CommandLine, EarlyExit> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "velumi");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, ReadsEverySwitch) {
  auto parsed = parse({"-d", "--cpu", "-p", "4100", "--host", "0.0.0.0", "--headless", "--debug"});
  auto* cl = std::get_if<CommandLine>(&parsed);
  ASSERT_NE(cl, nullptr);
  EXPECT_TRUE(cl->download);
  EXPECT_TRUE(cl->cpu);
  EXPECT_EQ(cl->port, 4100);
  EXPECT_EQ(cl->host, "0.0.0.0");
  EXPECT_TRUE(cl->headless);
  EXPECT_TRUE(cl->debug);
}

TEST(CommandLine, RefusesBadInput) {
  for (auto args : std::vector<std::vector<const char*>>{{"--port", "70000"}, {"--port", "x"}, {"--nope"}}) {
    auto parsed = parse(args);
    auto* early = std::get_if<EarlyExit>(&parsed);
    ASSERT_NE(early, nullptr) << args[0];
    EXPECT_NE(early->code, 0);
  }
}

TEST(Executable, PrintsItsVersion) {
  FILE* pipe = popen(VELUMI_BINARY " --version", "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  std::string out;
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out, std::string(kVersion) + "\n");
}

}  // namespace
}  // namespace velumi::shell
