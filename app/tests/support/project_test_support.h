#pragma once
// Helpers shared by the project, archive and application tests: operations
// that build up a small scene, and running a Python check on a file.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/tests/scratch_dir.h"
#include "core/op/op.h"
#include "core/tests/scene_fixtures.h"

namespace velumi::app::testing {

inline core::Op add_page_op(std::uint8_t n, std::uint64_t at) {
  return core::Op::AddPage{.page = core::testing::page_with(core::testing::pid(n), {}), .at = at};
}

inline core::Op rename_op(std::string name) {
  core::ProjectMetaPatch patch;
  patch.name = std::move(name);
  return core::Op::UpdateProjectMeta{.patch = std::move(patch), .prev = {}};
}

inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// Runs `script` with /usr/bin/python3 and the given arguments; its output.
inline std::string run_python(const std::filesystem::path& dir, const std::string& script, const std::string& args) {
  std::ofstream(dir / "check.py") << script;
  return run_command("/usr/bin/python3 " + (dir / "check.py").string() + " " + args + " 2>&1");
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace velumi::app::testing
