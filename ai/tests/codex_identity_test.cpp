// What the service's settings, errors and token claims show: the texts a
// user reads and the account identifier sent with every image request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ai/account_id.h"
#include "ai/codex_config.h"
#include "ai/codex_error.h"
#include "base/text/base64.h"

namespace velumi::ai {
namespace {

// Checks three things without any network: the account identifier read out of a token's claims,
// the text of the error variants, and the settings CodexConfig accepts. Tables of rows drive most
// tests, each row pairing one input with its expected result. The two account tests build their
// tokens with jwt_of and pass kClaim as the namespace to look in. The last test goes through the
// process environment instead of a table, so it sets its variables, reads the settings and clears
// the variables again.
constexpr std::string_view kClaim = "https://auth.example/claims";

// The first and last parts are the same for each payload, so rows built here differ only in the
// middle part, and the lookup has to work from that part alone.
std::string jwt_of(std::string_view payload, Base64Padding padding = Base64Padding::none) {
  return "eyJhbGciOiJub25lIn0." + encode_base64(payload, Base64Alphabet::url_safe, padding) + ".sig";
}

TEST(CodexAccountId, ReadsTheClaimFromTheNamespaceOrTheTopLevel) {
  // The namespace claim decides by its type. As an object it is the only place searched, so an
  // empty object gives no identifier even with "top" beside it; as a string it is passed over and
  // the top-level identifier counts.
  const std::string nested = R"({"https://auth.example/claims":{"chatgpt_account_id":"acc-1"}})";
  // The later rows fix the shape of a token: exactly three parts separated by dots, with a first
  // part that isn't empty and a middle part that decodes to a JSON object. An identifier that is a
  // number, such as 42, is not turned into text. Each of these failures gives nullopt instead of
  // an error.
  const struct {
    std::string token;
    std::optional<std::string> id;
  } rows[] = {
      {jwt_of(nested), "acc-1"},
      {jwt_of(R"({"chatgpt_account_id":"top"})"), "top"},
      {jwt_of(R"({"https://auth.example/claims":"text","chatgpt_account_id":"top"})"), "top"},
      {jwt_of(R"({"https://auth.example/claims":{},"chatgpt_account_id":"top"})"), std::nullopt},
      {jwt_of(R"({"chatgpt_account_id":42})"), std::nullopt},
      {jwt_of(R"(["chatgpt_account_id"])"), std::nullopt},
      {jwt_of(R"({"chatgpt_account_id":"p"})", Base64Padding::required), "p"},  // "…fQ==": second attempt
      {jwt_of(nested) + ".extra", std::nullopt},
      {"a." + encode_base64(nested, Base64Alphabet::url_safe, Base64Padding::none), std::nullopt},
      {"." + encode_base64(nested, Base64Alphabet::url_safe, Base64Padding::none) + ".s", std::nullopt},
      {"a.." + std::string("s"), std::nullopt},
      {"a.!!!.s", std::nullopt},
      {"a." + encode_base64("not json", Base64Alphabet::url_safe, Base64Padding::none) + ".s", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(account_id_from_jwt(row.token, kClaim), row.id) << row.token;
}

TEST(CodexAccountId, FallsBackFromTheIdTokenToTheAccessToken) {
  const std::string with = jwt_of(R"({"chatgpt_account_id":"from-access"})");
  const std::string id_with = jwt_of(R"({"chatgpt_account_id":"from-id"})");
  // A readable token without the claim, so the fallback is shown to depend on the missing
  // identifier and not on a broken token.
  const std::string without = jwt_of(R"({"sub":"x"})");
  EXPECT_EQ(account_id(CodexTokens{id_with, with}, kClaim), "from-id");
  EXPECT_EQ(account_id(CodexTokens{without, with}, kClaim), "from-access");
  EXPECT_EQ(account_id(CodexTokens{std::nullopt, with}, kClaim), "from-access");
  // "opaque" has no dots and can't be split into parts; an access token of that kind is allowed
  // and simply yields no identifier.
  EXPECT_EQ(account_id(CodexTokens{without, "opaque"}, kClaim), std::nullopt);
}

TEST(CodexErrorText, ShowsEachVariantAsTheUserReadsIt) {
  // The two-byte character sits at bytes 4096 and 4097, so a cut after 4096 bytes would split it.
  // The expected text therefore stops after 4095 bytes and reports the full length: 4095 + 2 + 4 =
  // 4101.
  const std::string long_body = std::string(4095, 'x') + "\xC3\xA9" + "tail";
  // The request row carries the cause "eof", yet its text leaves it out. A status without a known
  // reason, such as 599, gets a placeholder, and an empty body still leaves the colon and space at
  // the end.
  const struct {
    CodexError error;
    std::string text;
  } rows[] = {
      {CodexError::request(Error("error decoding response body").caused_by("eof")),
       "request failed: error decoding response body"},
      {CodexError::middleware(Error("connection refused")), "middleware request failed: connection refused"},
      {CodexError::runtime_http_client(Error("no curl")), "failed to build runtime http client: no curl"},
      {CodexError::json(Error("expected value")), "failed to serialize or parse json: expected value"},
      {CodexError::secret_store(Error("locked")), "secret storage failed: locked"},
      {CodexError::missing_token(), "missing stored Codex OAuth token"},
      {CodexError::invalid_stored_token("x"), "stored Codex OAuth token is invalid: x"},
      {CodexError::missing_refresh_token(), "stored Codex OAuth token does not include a refresh token"},
      {CodexError::device_code_timeout(std::chrono::seconds(900)), "device code authorization timed out after 900s"},
      {CodexError::http_status("https://a.test/oauth/token", 401, "nope"),
       "https://a.test/oauth/token returned 401 Unauthorized: nope"},
      {CodexError::http_status("u", 599, ""), "u returned 599 <unknown status code>: "},
      {CodexError::http_status("u", 500, long_body),
       "u returned 500 Internal Server Error: " + std::string(4095, 'x') + "… (4101 bytes)"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.to_string(), row.text);
  // "outer" appears twice because the variant's own text already contains it and the converted
  // error then lists its chain of causes, "outer" and "inner".
  EXPECT_EQ(CodexError::request(Error("outer").caused_by("inner")).to_error().to_string(),
            "request failed: outer: outer: inner");
  // The debug form shows the bare status number, without the reason phrase that to_string adds.
  EXPECT_EQ(CodexError::http_status("u", 403, "b").debug_string(), R"(HttpStatus { endpoint: "u", status: 403, body: "b" })");
}

TEST(CodexConfig, NamesTheFirstMissingSettingAndRefusesPlainHttpToOtherHosts) {
  const CodexConfig complete{"https://auth.test", "app_abc", "https://api.test/backend-api/codex/responses", "claim"};
  EXPECT_TRUE(complete.check());
  const struct {
    CodexConfig config;
    std::string error;  // empty: accepted
  } rows[] = {
      {CodexConfig{}, "`VELUMI_CODEX_AUTH_ENDPOINT` is not set"},
      {CodexConfig{"https://a.test", "", "https://b.test/r", "c"}, "`VELUMI_CODEX_CLIENT_ID` is not set"},
      {CodexConfig{"https://a.test", "id", "", "c"}, "`VELUMI_CODEX_RESPONSES_ENDPOINT` is not set"},
      {CodexConfig{"https://a.test", "id", "https://b.test/r", ""}, "`VELUMI_CODEX_NAMESPACE_CLAIM` is not set"},
      {CodexConfig{"http://auth.test", "id", "https://b.test/r", "c"}, "must use https"},
      {CodexConfig{"https://a.test", "id", "ftp://b.test/r", "c"}, "must use https"},
      {CodexConfig{"http://127.0.0.1:9", "id", "http://localhost:9/r", "c"}, ""},
      {CodexConfig{"http://[::1]:9", "id", "HTTPS://b.test/r", "c"}, ""},
  };
  for (const auto& row : rows) {
    auto checked = row.config.check();
    if (row.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().to_string();
    } else {
      // An assertion and not an expectation, because the next line reads the error, which exists
      // only when the check failed.
      ASSERT_FALSE(checked) << row.error;
      EXPECT_NE(checked.error().to_string().find(row.error), std::string::npos) << checked.error().to_string();
    }
  }
}

TEST(CodexConfig, TakesEachSettingFromItsEnvironmentVariable) {
  ::setenv("VELUMI_CODEX_AUTH_ENDPOINT", "https://auth.env", 1);
  ::setenv("VELUMI_CODEX_RESPONSES_ENDPOINT", "https://api.env/backend-api/codex/responses", 1);
  ::setenv("VELUMI_CODEX_CLIENT_ID", "app_env", 1);
  ::setenv("VELUMI_CODEX_NAMESPACE_CLAIM", "https://auth.env/claims", 1);
  // The settings have to be read here, while the variables are set; the comparisons below run
  // after they are cleared.
  const CodexConfig config = CodexConfig::defaults();
  for (const char* name : {"VELUMI_CODEX_AUTH_ENDPOINT", "VELUMI_CODEX_RESPONSES_ENDPOINT", "VELUMI_CODEX_CLIENT_ID",
                           "VELUMI_CODEX_NAMESPACE_CLAIM"})
    ::unsetenv(name);
  EXPECT_EQ(config.auth_base_url, "https://auth.env");
  EXPECT_EQ(config.responses_url, "https://api.env/backend-api/codex/responses");
  EXPECT_EQ(config.client_id, "app_env");
  EXPECT_EQ(config.namespace_claim, "https://auth.env/claims");
  // None of the four variables concerns the timeout, so this is the built-in value.
  EXPECT_EQ(config.device_code_timeout, std::chrono::seconds(900));
}

}  // namespace
}  // namespace velumi::ai
