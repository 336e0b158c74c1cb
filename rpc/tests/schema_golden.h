#pragma once
// What the schema description tests share: the names of a component list
// in order, and the checked-in JSON documents under "schemas" in the test
// data.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/schema.h"
#include "base/json/value.h"

namespace velumi::json::schema_testing {

inline std::vector<std::string> names(const ComponentList& list) {
  std::vector<std::string> out;
  for (const Component& c : list) out.push_back(c.name);
  return out;
}

inline std::filesystem::path golden_path(const std::string& file) {
  return std::filesystem::path(VELUMI_TEST_DATA_DIR) / "schemas" / file;
}

// The checked-in document, or a null value (and a test failure) when it
// cannot be read as JSON.
inline Value golden(const std::string& file) {
  std::ifstream in(golden_path(file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse(text.str());
  EXPECT_TRUE(parsed.has_value()) << file;
  return parsed ? *parsed : Value();
}

}  // namespace velumi::json::schema_testing
