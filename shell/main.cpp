#include <cstdio>
#include <variant>

#include "shell/command_line.h"

int main(int argc, char** argv) {
  auto parsed = velumi::shell::parse_command_line(argc, argv);
  if (auto* early = std::get_if<velumi::shell::EarlyExit>(&parsed)) {
    std::fputs(early->text.c_str(), early->code == 0 ? stdout : stderr);
    return early->code;
  }
  return 0;
}
