// The account-login records: replies read with their defaults, aliases and
// failure texts, requests and the code-exchange form as written, the token
// merge and the image request's defaults.
#include <gtest/gtest.h>

#include <string>

#include "ai/codex_login_records.h"

namespace velumi::ai {
namespace {

// The reader's text without its position, or "(read)".
template <class T>
std::string fault(std::string_view body) {
  // A body that is read yields "(read)", which matches none of the expected texts, so an
  // unexpected success shows up as a plain mismatch.
  auto r = read_codex_reply<T>(body);
  if (r) return "(read)";
  // Cuts from the last " at line ", so the tables need no positions and an earlier occurrence
  // within a quoted value would survive. Without a position, the text is returned whole.
  const auto at = r.error().rfind(" at line ");
  return r.error().substr(0, at);
}

// Takes the whole member, name included, and not just its value. The 0 returned for a failed read
// is also a valid interval, so the expectation inside is what reports the failure.
std::uint64_t interval_of(const std::string& interval) {
  auto r = read_codex_reply<UserCodeResponse>(R"({"device_auth_id":"d","user_code":"U",)" + interval + "}");
  EXPECT_TRUE(r.has_value()) << interval << ": " << (r ? "" : r.error());
  return r ? r->interval : 0;
}

TEST(WireCodexLogin, UserCodeReply) {
  // Without an interval the reply gets 5.
  EXPECT_EQ(read_codex_reply<UserCodeResponse>(R"({"device_auth_id":"d","user_code":"U"})"), (UserCodeResponse{"d", "U", 5}));
  // "usercode" is accepted as another name for "user_code", the order of members is free, and an
  // unknown member is skipped even when its value is nested.
  EXPECT_EQ(read_codex_reply<UserCodeResponse>(R"({"usercode":"U","device_auth_id":"d","x":{"y":[1]}})"), (UserCodeResponse{"d", "U", 5}));
  // A reply may also be an array in field order, and only the interval at its end may be left out.
  EXPECT_EQ(read_codex_reply<UserCodeResponse>(R"(["d","U"])"), (UserCodeResponse{"d", "U", 5}));
  EXPECT_EQ(read_codex_reply<UserCodeResponse>(R"(["d","U","7"])"), (UserCodeResponse{"d", "U", 7}));
  // Five spellings of ten: a number, a string, a leading plus, and white space around the digits,
  // including the wide space U+3000. The last literal is split in two because the hex escape would
  // otherwise swallow the digits "10".
  for (const char* ten : {R"("interval":10)", R"("interval":"10")", R"("interval":"+10")", "\"interval\":\" 10\\n\"",
                          "\"interval\":\"\xE3\x80\x80" "10\""})
    EXPECT_EQ(interval_of(ten), 10u) << ten;
  // An explicit 0 is kept and not replaced by the default of 5.
  EXPECT_EQ(interval_of(R"("interval":0)"), 0u);
  // Leading zeros are allowed and the number is still decimal.
  EXPECT_EQ(interval_of(R"("interval":"007")"), 7u);
  // The largest unsigned 64-bit value; the table below shows that one more is refused.
  EXPECT_EQ(interval_of(R"("interval":"18446744073709551615")"), 18446744073709551615u);

  struct Row {
    std::string body;
    const char* text;
  };
  // The text for a value that is neither an unsigned whole number nor a string. An explicit null
  // gets it too, unlike an absent interval, and so does 10.0 although it is whole.
  const char* untagged = "data did not match any variant of untagged enum Interval";
  // The same excess value, 18446744073709551616, gives different texts: as a number it fits no
  // variant, as a string it is too large. Strings are trimmed before they are parsed, so one of
  // only spaces counts as empty, while a space between digits is an invalid digit. Both names of
  // the user code together count as a duplicate.
  const Row rows[] = {
      {R"({"device_auth_id":"d","user_code":"U","interval":null})", untagged},
      {R"({"device_auth_id":"d","user_code":"U","interval":true})", untagged},
      {R"({"device_auth_id":"d","user_code":"U","interval":10.0})", untagged},
      {R"({"device_auth_id":"d","user_code":"U","interval":-1})", untagged},
      {R"({"device_auth_id":"d","user_code":"U","interval":18446744073709551616})", untagged},
      {R"({"device_auth_id":"d","user_code":"U","interval":[1]})", untagged},
      {R"({"device_auth_id":"d","user_code":"U","interval":"ten"})", "invalid digit found in string"},
      {R"({"device_auth_id":"d","user_code":"U","interval":"-1"})", "invalid digit found in string"},
      {R"({"device_auth_id":"d","user_code":"U","interval":"++1"})", "invalid digit found in string"},
      {R"({"device_auth_id":"d","user_code":"U","interval":"1 5"})", "invalid digit found in string"},
      {R"({"device_auth_id":"d","user_code":"U","interval":"+"})", "invalid digit found in string"},
      {R"({"device_auth_id":"d","user_code":"U","interval":""})", "cannot parse integer from empty string"},
      {R"({"device_auth_id":"d","user_code":"U","interval":"   "})", "cannot parse integer from empty string"},
      {R"({"device_auth_id":"d","user_code":"U","interval":"18446744073709551616"})", "number too large to fit in target type"},
      {R"({"device_auth_id":"d","user_code":"U","usercode":"V"})", "duplicate field `user_code`"},
      {R"({"device_auth_id":"d"})", "missing field `user_code`"},
      {R"({})", "missing field `device_auth_id`"},
      {R"(["d"])", "invalid length 1, expected struct UserCodeResponse with 3 elements"},
      {R"(["d","U",5,1])", "trailing characters"},
      {R"("x")", "invalid type: string \"x\", expected struct UserCodeResponse"},
      {R"({"device_auth_id":"d","user_code":"U"} x)", "trailing characters"},
  };
  for (const auto& r : rows) EXPECT_EQ(fault<UserCodeResponse>(r.body), r.text) << r.body;
  auto positioned = read_codex_reply<UserCodeResponse>(R"({"device_auth_id":"d"})");
  ASSERT_FALSE(positioned.has_value());
  // The column counts from 1 and points at the closing brace, the 22nd character, where the field
  // is known to be missing.
  EXPECT_EQ(positioned.error(), "missing field `user_code` at line 1 column 22");
}

TEST(WireCodexLogin, TokenReplies) {
  // Of the six fields, only the access token is required.
  EXPECT_EQ(read_codex_reply<TokenExchangeResponse>(R"({"access_token":"a"})"),
            (TokenExchangeResponse{std::nullopt, "a", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(read_codex_reply<TokenExchangeResponse>(R"([null,"a",null,"Bearer",3600,null])")->expires_in, 3600u);
  // Null equals absence for an optional field here, in contrast to the interval of the user code
  // reply.
  EXPECT_EQ(read_codex_reply<TokenExchangeResponse>(R"({"access_token":"a","expires_in":null})")->expires_in, std::nullopt);
  // A refresh reply may leave out everything, since the merge keeps the stored values.
  EXPECT_EQ(read_codex_reply<TokenRefreshResponse>("{}"), TokenRefreshResponse{});
  EXPECT_EQ(read_codex_reply<TokenPollSuccessResponse>(R"({"authorization_code":"c","code_challenge":"h","code_verifier":"v"})"),
            (TokenPollSuccessResponse{"c", "h", "v"}));
  struct Row {
    std::string body;
    const char* text;
  };
  // The lifetime must be a JSON number; unlike the interval, "3600" in quotes is refused. A
  // repeated field is an error even when its first value was null. An array needs all six
  // elements, although four of the five that may be null come after the access token.
  const Row rows[] = {
      {R"({"access_token":null})", "invalid type: null, expected a string"},
      {"{}", "missing field `access_token`"},
      {R"({"access_token":"a","expires_in":"3600"})", "invalid type: string \"3600\", expected u64"},
      {R"({"access_token":"a","expires_in":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"access_token":"a","expires_in":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"access_token":"a","scope":null,"scope":"x"})", "duplicate field `scope`"},
      {R"([null,"a"])", "invalid length 2, expected struct TokenExchangeResponse with 6 elements"},
      {"5", "invalid type: integer `5`, expected struct TokenExchangeResponse"},
  };
  for (const auto& r : rows) EXPECT_EQ(fault<TokenExchangeResponse>(r.body), r.text) << r.body;
  // "{}" is read but "[]" is not: fields may be missing by name, not by position.
  EXPECT_EQ(fault<TokenRefreshResponse>("[]"), "invalid length 0, expected struct TokenRefreshResponse with 6 elements");
  EXPECT_EQ(fault<TokenPollSuccessResponse>(R"({"authorization_code":"c","code_verifier":"v"})"), "missing field `code_challenge`");
}

TEST(WireCodexLogin, WrittenRequestsAndForm) {
  EXPECT_EQ(to_json(UserCodeRequest{"app_1"}), R"({"client_id":"app_1"})");
  EXPECT_EQ(to_json(TokenPollRequest{"d\"1", "U-1"}), R"({"device_auth_id":"d\"1","user_code":"U-1"})");
  // The grant type is added by the writer, and the spaces around the refresh token are sent
  // unchanged.
  EXPECT_EQ(to_json(TokenRefreshRequest{"app_1", " r "}), R"({"client_id":"app_1","grant_type":"refresh_token","refresh_token":" r "})");
  // Form encoding writes a space as "+", keeps "*" and escapes "~"; "é" becomes its two UTF-8
  // bytes. Both slashes at the end of the base address are dropped before the callback path is
  // added.
  EXPECT_EQ(to_form(TokenExchangeForm{"a b&c", "https://auth.example/oauth//", "app_1", "v~*é"}),
            "grant_type=authorization_code&code=a+b%26c&redirect_uri=https%3A%2F%2Fauth.example%2Foauth%2Fdeviceauth%2Fcallback"
            "&client_id=app_1&code_verifier=v%7E*%C3%A9");
}

TEST(WireCodexLogin, MergeAndImageRequest) {
  const CodexTokens stored{"id", "old", "refresh", "Bearer", 10, "s"};
  // An empty refresh reply changes nothing.
  EXPECT_EQ(stored.merge_refresh({}), stored);
  TokenRefreshResponse only_access;
  only_access.access_token = "new";
  // Only fields present in the reply replace stored ones, so the lifetime of 10 stays beside the
  // new access token.
  CodexTokens merged = stored.merge_refresh(only_access);
  EXPECT_EQ(merged.access_token, "new");
  EXPECT_EQ(merged.refresh_token, "refresh");
  EXPECT_EQ(merged.expires_in, 10u);

  auto request = CodexImageRequest::create("a cat", "gpt-image-1");
  EXPECT_EQ(request.instructions, "Generate or edit the requested image.");
  EXPECT_EQ(request.quality, "high");
  EXPECT_FALSE(request.input_image || request.size || request.action);
  // The request is moved into the chain and not used afterwards. The second call replaces the
  // first image, since a request holds at most one.
  auto twice = std::move(request).with_source_image("data:image/png;base64,AA").with_source_image("data:image/png;base64,BB");
  EXPECT_EQ(twice.input_image, (CodexImageRequest::InputImage{"data:image/png;base64,BB", "high"}));
  EXPECT_EQ(twice.prompt, "a cat");
}

}  // namespace
}  // namespace velumi::ai
