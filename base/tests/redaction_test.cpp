// A key must not come back in any form a service can echo it in: every form
// below, embedded in a service's error text, leaves "[REDACTED]" in its place
// and nothing of the key around it.

#include <gtest/gtest.h>

#include <string>

#include "base/text/redaction.h"

namespace velumi {
namespace {

constexpr std::string_view kKey = "sk-AbC9dEf/+Xyz0123";

TEST(KeyRedaction, EveryEchoedFormIsMasked) {
  struct Case {
    const char* form;
    std::string echoed;
  } cases[] = {
      {"as sent", "sk-AbC9dEf/+Xyz0123"},
      {"lower-cased", "sk-abc9def/+xyz0123"},
      {"upper-cased", "SK-ABC9DEF/+XYZ0123"},
      {"percent-encoded in a URL", "sk-AbC9dEf%2F%2BXyz0123"},
      {"percent-encoded whole, lower-case hex", "%73%6b%2d%41%62%43%39%64%45%66%2f%2b%58%79%7a%30%31%32%33"},
      {"JSON \\u escapes", "\\u0073\\u006B-AbC9dEf\\/+Xyz0123"},
      {"split by a line break", "sk-AbC9d\nEf/+Xyz0123"},
      {"split by CR LF", "sk-AbC9dEf/+X\r\nyz0123"},
      {"split by an escaped line break", "sk-AbC9dE\\nf/+Xyz0123"},
      {"base64", "c2stQWJDOWRFZi8rWHl6MDEyMw=="},
      {"base64 URL-safe", "c2stQWJDOWRFZi8rWHl6MDEyMw"},
      {"base64 after one other byte", "eHNrLUFiQzlkRWYvK1h5ejAxMjM="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string text = "{\"error\":\"bad key: " + c.echoed + " (check it)\"}";
    const std::string masked = redact(text, kKey);
    EXPECT_NE(masked.find("[REDACTED]"), std::string::npos) << masked;
    EXPECT_EQ(masked.find(c.echoed), std::string::npos) << masked;
    EXPECT_TRUE(masked.starts_with("{\"error\":\"bad key: ")) << masked;
    EXPECT_TRUE(masked.ends_with(" (check it)\"}")) << masked;
    // What is left beside the mark is at most the few base64 digits that
    // other bytes share with the key, and padding.
    EXPECT_LE(masked.size(), std::string_view("{\"error\":\"bad key: [REDACTED]xxxx (check it)\"}").size()) << masked;
  }
}

TEST(KeyRedaction, ABasicCredentialKeepsItsUserPart) {
  // base64("user:" + key): the digits that only the user's bytes decide stay.
  EXPECT_EQ(redact("Authorization: Basic dXNlcjpzay1BYkM5ZEVmLytYeXowMTIz.", kKey),
            "Authorization: Basic dXNlcjp[REDACTED].");
}

TEST(KeyRedaction, LeavesOtherTextAlone) {
  const std::string plain = "quota 100%2F day \\u0041 \\n line\nbreak, key sk-other";
  EXPECT_EQ(redact(plain, kKey), plain);
  // A key too short to tell from ordinary text masks nothing.
  EXPECT_EQ(redact("a b c abc", "abc"), "a b c abc");
  EXPECT_EQ(redact("x sk-AbC9dEf/+Xyz0123 y", "   "), "x sk-AbC9dEf/+Xyz0123 y");
  // Two echoes, overlapping forms: one mark each.
  EXPECT_EQ(redact("sk-AbC9dEf/+Xyz0123 and sk-abc9def%2F+xyz0123.", kKey), "[REDACTED] and [REDACTED].");
}

TEST(KeyRedaction, ErrorChains) {
  const Error error = Error("request to `x` failed").caused_by("key %73k-AbC9dEf%2F%2BXyz0123 refused");
  EXPECT_EQ(redact(error, kKey).to_string(), "request to `x` failed: key [REDACTED] refused");
}

}  // namespace
}  // namespace velumi
