#pragma once
// The text of openapi_check.py, the Python check of the API description
// against replies and instances (see the script's own documentation).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace velumi::rpc::testing {

inline std::string openapi_check_script() {
  std::ifstream in(std::filesystem::path(VELUMI_SOURCE_DIR) / "rpc" / "tests" / "openapi_check.py", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velumi::rpc::testing
