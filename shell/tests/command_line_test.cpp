/*
 * Checks the command-line parser in process and the built executable from outside. The parser
 * tests go through `parse` and look at which alternative of the variant comes back: the settings,
 * or an early exit with its code and text. The executable tests run `VELUMI_BINARY` in a shell and
 * judge its output and exit status.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/command_line.h"

namespace velumi::shell {
namespace {

// Puts a program name at `argv[0]`, so tests list just what a user types: `-p 4100` arrives with
// an `argc` of 3. The vector is taken by value, so the caller's row stays unchanged for its
// failure messages.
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
  EXPECT_FALSE(cl->open_path);
}

TEST(CommandLine, AcceptsOnePathAndTheEdgesOfThePortRange) {
  struct Row {
    std::vector<const char*> args;
    std::optional<std::uint16_t> port;
    std::optional<std::string> path;
  };
  // Port 0 must stay distinct from no port at all, and 65535 is the largest value a
  // `std::uint16_t` holds.
  const Row rows[] = {
      {{"--port", "0"}, 0, std::nullopt},
      {{"--port", "65535", "--cpu", "--cpu"}, 65535, std::nullopt},
      {{"/home/u/My Comics/chapter 1.vlm"}, std::nullopt, "/home/u/My Comics/chapter 1.vlm"},
      {{"--headless", "a.vlm", "-p", "5000"}, 5000, "a.vlm"},
  };
  for (const auto& r : rows) {
    auto parsed = parse(r.args);
    auto* cl = std::get_if<CommandLine>(&parsed);
    // The `std::get` is evaluated only when the assertion fails, which is when the variant holds
    // an `EarlyExit`.
    ASSERT_NE(cl, nullptr) << r.args[0] << ": " << std::get<EarlyExit>(parsed).text;
    EXPECT_EQ(cl->port, r.port) << r.args[0];
    EXPECT_EQ(cl->open_path ? std::optional<std::string>(cl->open_path->string()) : std::nullopt, r.path) << r.args[0];
  }
}

TEST(CommandLine, RefusesBadInputWithExitCode2AndNamesTheValue) {
  struct Row {
    std::vector<const char*> args;
    std::string named;  // must appear in the message
  };
  const Row rows[] = {
      {{"--port", "70000"}, "70000"},
      {{"--port", "abc"}, "abc"},
      {{"--port"}, "--port"},
      {{"--gpu"}, "--gpu"},
      {{"a.vlm", "b.vlm"}, "b.vlm"},
  };
  for (const auto& r : rows) {
    auto parsed = parse(r.args);
    auto* early = std::get_if<EarlyExit>(&parsed);
    ASSERT_NE(early, nullptr) << r.args[0];
    EXPECT_EQ(early->code, 2) << r.args[0];
    EXPECT_NE(early->text.find(r.named), std::string::npos) << early->text;
  }
}

TEST(CommandLine, HelpListsTheSwitchesWithTheirTexts) {
  auto parsed = parse({"--help"});
  auto* early = std::get_if<EarlyExit>(&parsed);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->code, 0);
  for (const char* text : {"Manga translation tools", "Download dynamic libraries and exit",
                           "Force CPU even if GPU is available", "Bind to a specific port",
                           "Bind the HTTP service to a specific host instead of 127.0.0.1", "Run without GUI",
                           "Enable debug console output", "PORT", "HOST"}) {
    EXPECT_NE(early->text.find(text), std::string::npos) << text << "\n" << early->text;
  }
}

TEST(Executable, PrintsItsNameAndVersion) {
  FILE* pipe = popen(VELUMI_BINARY " --version", "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[128] = {};
  std::string out;
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  // `pclose` returns a wait status, which is 0 only for a normal exit with code 0.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(out, "velumi 0.61.2\n");
}

// OpenMP threads sleep when idle (a spin count of 0) unless the user's
// environment says otherwise; libgomp prints its settings when asked.
TEST(Executable, OpenMpThreadsSleepUnlessTheEnvironmentSaysOtherwise) {
  const struct {
    const char* environment;
    const char* spin_count;
  } cases[] = {
      {"", "GOMP_SPINCOUNT = '0'"},
      {"OMP_WAIT_POLICY=active", "GOMP_SPINCOUNT = '30000000000'"},
      {"GOMP_SPINCOUNT=1234", "GOMP_SPINCOUNT = '1234'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    // Both variables are first removed from the inherited environment, so that the row alone
    // decides. The verbose display is needed for libgomp to list its own `GOMP_` settings, and it
    // prints them to stderr, hence `2>&1`.
    const std::string command = std::string("env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT OMP_DISPLAY_ENV=verbose ") +
                                c.environment + " " VELUMI_BINARY " --version 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256] = {};
    std::string out;
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_NE(out.find(c.spin_count), std::string::npos) << out;
  }
}

TEST(Executable, ExitsWith2OnAParseError) {
  int status = std::system(VELUMI_BINARY " --port abc 2>/dev/null");
  // `std::system` returns a wait status too; the exit code can be read from it only after a normal
  // exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace velumi::shell
