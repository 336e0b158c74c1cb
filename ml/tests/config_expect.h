#pragma once
// Table helpers of the configuration record tests: a row of file text and
// either the fragment the error must hold, or nothing for a file that reads.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ml/common/config/json_config.h"

namespace velumi::ml::testing {

struct RefusedRow {
  std::string text;
  std::string error;  // found within the whole error text
};

template <class T>
void expect_refused(const std::vector<RefusedRow>& rows) {
  for (const auto& row : rows) {
    auto parsed = parse_json_config<T>(row.text);
    ASSERT_FALSE(parsed) << row.text;
    EXPECT_NE(parsed.error().to_string().find(row.error), std::string::npos)
        << row.text << "\n  want: " << row.error << "\n  got:  " << parsed.error().to_string();
  }
}

template <class T>
T parse_ok(const std::string& text) {
  auto parsed = parse_json_config<T>(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? std::string() : parsed.error().to_string());
  return parsed ? std::move(*parsed) : T{};
}

}  // namespace velumi::ml::testing
