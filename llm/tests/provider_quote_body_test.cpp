// A provider's reply quoted in an error: the key masked before the cut.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "llm/providers/provider_exchange.h"

namespace velumi::llm {
namespace {

constexpr std::string_view kKey = "sk-AbC9dEf/+Xyz0123";

TEST(KeyRedaction, QuotedBodies) {
  // A key at the cut of a long quoted body is masked before the cut.
  std::string body(max_quoted_bytes - 5, 'a');
  body += std::string(kKey) + std::string(10 * max_quoted_bytes, 'b');
  const std::string quoted = quote_body(body, kKey);
  EXPECT_EQ(quoted.find("sk-AbC9"), std::string::npos) << quoted.substr(max_quoted_bytes - 20, 40);
  EXPECT_TRUE(quoted.ends_with(fmt::format("… ({} bytes)", body.size()))) << quoted.substr(quoted.size() - 40);
}

}  // namespace
}  // namespace velumi::llm
