#pragma once
// Runs a Python script with Debian's interpreter for the independent checks
// of what the API writes: the script is saved as `dir`/`name` and run with
// `dir` as its one argument; returns its output (stdout and stderr) and sets
// `status` to what pclose reported (0: exit code 0).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace velumi::rpc::testing {

inline std::string run_python_script(const std::string& script, const std::filesystem::path& dir, int& status,
                                     const std::string& name = "check.py") {
  std::ofstream(dir / name) << script;
  const std::string command = "/usr/bin/python3 " + (dir / name).string() + " " + dir.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  status = -1;
  if (!pipe) return "popen failed";
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  status = ::pclose(pipe);
  return output;
}

}  // namespace velumi::rpc::testing
