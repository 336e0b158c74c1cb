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
      {"hex", "736b2d416243396445662f2b58797a30313233"},
      {"hex, upper-case", "736B2D416243396445662F2B58797A30313233"},
      {"decimal character references",
       "&#115;&#107;&#45;&#65;&#98;&#67;&#57;&#100;&#69;&#102;&#47;&#43;&#88;&#121;&#122;&#48;&#49;&#50;&#51;"},
      {"hex character references, some without their semicolon",
       "&#x73;&#x6B&#x2D;&#x41;&#x62;&#x43;&#x39;&#x64;&#x45;&#x66;&#x2F;&#x2B;&#x58;&#x79;&#x7A;&#x30;&#x31;&#x32;&#x33;"},
      {"named character references", "sk-AbC9dEf&sol;&plus;Xyz0123"},
      {"percent-encoded twice", "sk-AbC9dEf%252F%252BXyz0123"},
      {"percent-encoded twice, whole",
       "%2573%256B%252D%2541%2562%2543%2539%2564%2545%2566%252F%252B%2558%2579%257A%2530%2531%2532%2533"},
      {"percent-encoded three times", "sk-AbC9dEf%25252F+Xyz0123"},
      {"base64 of UTF-16LE", "cwBrAC0AQQBiAEMAOQBkAEUAZgAvACsAWAB5AHoAMAAxADIAMwA="},
      {"base64 of UTF-16BE", "AHMAawAtAEEAYgBDADkAZABFAGYALwArAFgAeQB6ADAAMQAyADM="},
      {"base64 of UTF-16LE after one other character", "eABzAGsALQBBAGIAQwA5AGQARQBmAC8AKwBYAHkAegAwADEAMgAzAA=="},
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
    EXPECT_LE(masked.size(), std::string_view("{\"error\":\"bad key: [REDACTED]xxxxx (check it)\"}").size()) << masked;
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

// A token of dot-separated parts (a JWT) is masked when one long part comes
// back alone, in any of the forms above; short parts are ordinary words.
TEST(KeyRedaction, EachLongPartOfADottedTokenIsASecret) {
  const std::string header = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9";
  const std::string payload = "eyJzdWIiOiJ1c2VyLTEyMyIsImV4cCI6MTcwMDAwMDAwMH0";
  const std::string signature = "c2lnbmF0dXJlLWJ5dGVzLW9mLXRoZS10b2tlbg";
  const std::string jwt = header + "." + payload + "." + signature;
  const struct {
    const char* form;
    std::string echoed;
  } rows[] = {
      {"the whole token", jwt},
      {"the payload alone", payload},
      {"the signature alone", signature},
      {"the signature, hex", "63326c6e626d463064584a6c4c574a356447567a4c57396d4c58526f5a5331306232746c6267"},
      {"the payload, partly percent-encoded twice", "%2565%2579JzdWIiOiJ1c2VyLTEyMyIsImV4cCI6MTcwMDAwMDAwMH0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.form);
    const std::string masked = redact("token " + row.echoed + " refused", jwt);
    EXPECT_TRUE(masked.starts_with("token [REDACTED]")) << masked;
    EXPECT_TRUE(masked.ends_with(" refused")) << masked;
    EXPECT_EQ(masked.find(row.echoed), std::string::npos) << masked;
  }
  EXPECT_EQ(redact("the key is here", "here.is.the-long-secret-part"), "the key is here");
  EXPECT_EQ(redact("the-long-secret-part", "here.is.the-long-secret-part"), "[REDACTED]");
}

TEST(KeyRedaction, SeveralSecretsAreMaskedInOnePass) {
  Redactor secrets;
  secrets.add(kKey);
  secrets.add("verifier-0123456789");
  secrets.add("ab");  // too short: ignored
  EXPECT_EQ(secrets.apply("a sk-AbC9dEf/+Xyz0123verifier-0123456789 ab b 76657269666965722d30313233343536373839"),
            "a [REDACTED] ab b [REDACTED]");
  EXPECT_TRUE(Redactor().empty());
  EXPECT_EQ(Redactor().apply("sk-AbC9dEf/+Xyz0123"), "sk-AbC9dEf/+Xyz0123");
}

// What reads as an escape just before the secret ("%" and two of its own
// digits) must not hide the secret as it stands.
TEST(KeyRedaction, AnEscapeLikeRunBeforeTheSecretDoesNotHideIt) {
  EXPECT_EQ(redact("rate 100%41ab-SECRET-9 left", "41ab-SECRET-9"), "rate 100%[REDACTED] left");
  EXPECT_EQ(redact("see &#41ab-SECRET-9;", "41ab-SECRET-9"), "see &#[REDACTED];");
}

TEST(KeyRedaction, ErrorChains) {
  const Error error = Error("request to `x` failed").caused_by("key %73k-AbC9dEf%2F%2BXyz0123 refused");
  EXPECT_EQ(redact(error, kKey).to_string(), "request to `x` failed: key [REDACTED] refused");
}

}  // namespace
}  // namespace velumi
