// What each online service receives: address, headers and body, byte for byte.

#include <fmt/format.h>

#include "llm/prompt/translator_prompt.h"
#include "llm/providers/caiyun_provider.h"
#include "llm/providers/chat_completions_provider.h"
#include "llm/providers/deepl_provider.h"
#include "llm/tests/provider_test_support.h"

namespace velumi::llm {
namespace {

// The system prompt the chat, Claude and Gemini tests expect: the caller's "Be brief.", one space,
// then the tag rule. It is pasted between JSON quotes without escaping, so the comparisons hold
// only while the rule has no character that JSON must escape.
const std::string kPrompt = fmt::format("Be brief. {}", numbered_tag_rule);
constexpr std::string_view kText = "[1]\xe3\x81\x93\xe3\x82\x93\n[2]\"q\"";
constexpr std::string_view kTextJson = R"("[1]こん\n[2]\"q\"")";

using ProviderRequests = ProviderFixture;

// Sends the same text and prompt through each chat service and compares the whole body as a
// string, so field order, number format and an extra or absent field all count.
TEST_F(ProviderRequests, ChatCompletionsBodiesAndHeaders) {
  const std::string chat_ok = R"({"choices":[{"message":{"content":"[1]Hi"}}]})";
  // Both paths are answered because the services share one fake server: openai posts below /v1,
  // deepseek does not.
  answer("/v1/chat/completions", 200, chat_ok);
  answer("/chat/completions", 200, chat_ok);
  // Doubled braces are fmt's escape for one literal brace. The prompt's slot stands between
  // quotes, but the user text's slot does not, since kTextJson brings its own.
  const std::string messages = fmt::format(R"([{{"role":"system","content":"{}"}},{{"role":"user","content":{}}}])",
                                           kPrompt, kTextJson);
  struct Row {
    std::string_view id;
    std::optional<std::string> key;
    std::optional<std::string> base;
    std::string path;
    std::string body;
    // Empty means that the header must be absent, not sent with a blank value. A key of two spaces
    // and no key at all both come to this.
    std::optional<std::string> authorization;
  };
  // Ends in three slashes on purpose: ".../v1///" must become ".../v1" before "/chat/completions"
  // is added, or the target would not match the row's path.
  const std::string compatible = server.url() + "/v1///";
  const Row rows[] = {
      {"openai", " K1 ", {}, "/v1/chat/completions", fmt::format(R"({{"model":"gpt-4o","messages":{}}})", messages),
       "Bearer K1"},
      {"deepseek", "K2", {}, "/chat/completions",
       fmt::format(R"({{"model":"gpt-4o","messages":{},"temperature":1.3}})", messages), "Bearer K2"},
      // Trimmed, trailing slashes dropped; the key sent as stored, untrimmed.
      {"openai-compatible", "K3 ", " " + compatible + " ", "/v1/chat/completions",
       fmt::format(R"({{"model":"gpt-4o","messages":{}}})", messages), "Bearer K3 "},
      {"openai-compatible", "  ", compatible, "/v1/chat/completions",
       fmt::format(R"({{"model":"gpt-4o","messages":{}}})", messages), std::nullopt},
      {"openai-compatible", std::nullopt, compatible, "/v1/chat/completions",
       fmt::format(R"({{"model":"gpt-4o","messages":{}}})", messages), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // The server lives through all rows, so its log is emptied for the count of one request below
    // to be about this row alone.
    server.clear_log();
    auto provider = make(row.id, row.key, row.base);
    // make() has already recorded the reason for a failure and returned null; this stops the test
    // before the pointer is used.
    ASSERT_TRUE(provider);
    auto reply = run(*provider, kText, Language::japanese, "gpt-4o", std::string_view("Be brief."));
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(*reply, "[1]Hi");
    auto requests = server.requests();
    // The shared client may retry, so exactly one entry also shows that a good answer is not asked
    // for twice.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, row.path);
    EXPECT_EQ(requests[0].body, row.body);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), row.authorization);
    EXPECT_EQ(requests[0].header("User-Agent"), runtime::runtime_user_agent());
  }
}

TEST_F(ProviderRequests, CompatibleSettingsCarryTemperatureAndTokenLimit) {
  answer("/chat/completions", 200, R"({"choices":[{"message":{"content":"x"}}]})");
  // Built by hand because make() has no way to pass a temperature or a token limit. The base URL
  // has no /v1 here, so the request goes to plain "/chat/completions".
  ProviderSettings s = settings(std::nullopt, server.url());
  s.temperature = 0.5;
  s.max_tokens = 300;
  auto provider = create_provider("openai-compatible", std::move(s));
  ASSERT_TRUE(provider);
  ASSERT_TRUE(run(**provider, "t", Language::english, "m", std::string_view("P")));
  EXPECT_EQ(server.requests().at(0).body,
            fmt::format(R"({{"model":"m","messages":[{{"role":"system","content":"P {}"}},{{"role":"user","content":"t"}}],"temperature":0.5,"max_tokens":300}})",
                        numbered_tag_rule));
}

// White space is trimmed first and the trailing slashes are dropped after, with no second trim: "/
// /" loses its last slash and keeps the space, giving "/ ". A value with nothing left, such as
// "///", is an error.
TEST_F(ProviderRequests, BaseUrlNormalisation) {
  struct Row {
    std::string_view configured;
    std::optional<std::string_view> normalised;
  };
  const Row rows[] = {{" http://h/v1/// ", "http://h/v1"}, {"///", std::nullopt}, {" \t/ ", std::nullopt},
                      {"/ /", "/ "}, {"http://h", "http://h"}};
  for (const Row& row : rows) {
    auto got = normalize_base_url(row.configured);
    if (row.normalised) {
      EXPECT_EQ(got.value_or("(error)"), *row.normalised) << row.configured;
    } else {
      ASSERT_FALSE(got) << row.configured;
      EXPECT_EQ(got.error().to_string(), "OpenAI-compatible base URL is required");
    }
  }
  // A base URL made of slashes does not stop the provider from being created. The error comes from
  // translate(), and the empty log shows that it comes before anything is sent.
  auto provider = make("openai-compatible", std::nullopt, "//");
  ASSERT_TRUE(provider);
  EXPECT_EQ(error_text(run(*provider)), "OpenAI-compatible base URL is required");
  EXPECT_TRUE(server.requests().empty());
}

// Only the first content block becomes the reply, so "more" is dropped. The body carries
// max_tokens 8192 although the settings name no limit, and the prompt is a top-level "system"
// field, not a message.
TEST_F(ProviderRequests, ClaudeMessagesRequest) {
  answer("/v1/messages", 200, R"({"content":[{"type":"text","text":"[1]Hi"},{"type":"text","text":"more"}]})");
  auto provider = make("claude", "KC");
  auto reply = run(*provider, kText, Language::japanese, "claude-haiku-4-5", std::string_view("Be brief."));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "[1]Hi");
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), "KC");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.body, fmt::format(R"({{"model":"claude-haiku-4-5","max_tokens":8192,"system":"{}","messages":[{{"role":"user","content":{}}}]}})",
                                      kPrompt, kTextJson));
}

// The reply is the first part of the first candidate; later parts and candidates are dropped. The
// key travels in the query, so no Authorization header may appear.
TEST_F(ProviderRequests, GeminiRequestEncodesModelAndKeyInTheAddress) {
  answer("/v1beta/models/gemini-2.5-flash:generateContent", 200,
         R"({"candidates":[{"content":{"parts":[{"text":"[1]Hi"},{"text":"dropped"}]}},{"content":{"parts":[{"text":"no"}]}}]})");
  auto provider = make("gemini", "KG");
  auto reply = run(*provider, kText, Language::japanese, "gemini-2.5-flash", std::string_view("Be brief."));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "[1]Hi");
  auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1beta/models/gemini-2.5-flash:generateContent?key=KG");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.body,
            fmt::format(R"({{"system_instruction":{{"parts":[{{"text":"{}"}}]}},"contents":[{{"parts":[{{"text":{}}}]}}]}})",
                        kPrompt, kTextJson));

  // A model or key with address characters cannot change the path or the query.
  server.clear_log();
  // The key loses its trailing space, then "&" becomes %26 and "=" becomes %3D; the model's "/"
  // and "?" become %2F and %3F. No answer is set up for this path, so the result is ignored and
  // only the logged target counts.
  auto odd = make("gemini", "k&x=1 ");
  (void)run(*odd, "t", Language::english, "a/b?x");
  EXPECT_EQ(server.requests().at(0).target, "/v1beta/models/a%2Fb%3Fx:generateContent?key=k%26x%3D1");
}

TEST_F(ProviderRequests, DeeplFormRequestAndEndpointChoice) {
  answer("/v2/translate", 200, R"({"translations":[{"text":"A","detected_source_language":"JA"},{"text":"B"}]})");
  auto provider = make("deepl", "K");
  auto reply = run(*provider, "a b&c=d~\xc3\xa9\n", Language::japanese, "ignored", std::string_view("ignored"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(*reply, "A");
  auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v2/translate");
  // Form encoding, byte by byte: a space becomes "+", "&" %26, "=" %3D, "~" %7E, the two bytes of
  // "é" %C3%A9 and the line feed %0A. Neither the model nor the prompt is sent.
  EXPECT_EQ(request.body, "text=a+b%26c%3Dd%7E%C3%A9%0A&target_lang=JA");
  EXPECT_EQ(request.header("Authorization"), "DeepL-Auth-Key K");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");

  // The key picks the free or the pro origin unless a base URL is configured.
  velumi::testing::FakeHttpServer free_origin;
  // The free origin gets a server of its own with a different answer, so the text that comes back
  // tells which origin was asked: "free" from here, "A" from the fixture's server.
  free_origin.on("POST", "/v2/translate", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(200, R"({"translations":[{"text":"free"}]})");
  });
  auto with_origins = [&](std::string key, std::optional<std::string> base) {
    ProviderSettings s = settings(std::move(key), std::move(base));
    s.endpoints.deepl_free = free_origin.url();
    return *create_provider("deepl", std::move(s));
  };
  // The ending ":fx" is looked for after trimming, so the two spaces do not hide it; "abc:fxz" on
  // the next line does not end in it and goes to the pro origin.
  EXPECT_EQ(run(*with_origins("abc:fx  ", std::nullopt)).value_or(""), "free");
  EXPECT_EQ(run(*with_origins("abc:fxz", std::nullopt)).value_or(""), "A");
  // A configured base URL wins even over a free key, once its spaces and slashes are trimmed. One
  // of spaces alone, as on the next line, counts as not configured.
  EXPECT_EQ(run(*with_origins("abc:fx", "  " + server.url() + "// ")).value_or(""), "A");
  EXPECT_EQ(run(*with_origins("abc:fx", "   ")).value_or(""), "free");
  // Slashes are not blank, so they do count as configured, and the call fails instead of falling
  // back to an origin chosen by the key.
  auto slashes = run(*with_origins("abc", "//"));
  ASSERT_FALSE(slashes);
  EXPECT_EQ(slashes.error().message(), "DeepL translate request");
}

// Several languages share a fallback code: Filipino, Khmer, Burmese, Persian and Mongolian give
// EN-US, while Tibetan, Uyghur and Cantonese give ZH.
TEST(DeeplCodes, FollowTheTable) {
  const std::pair<Language, std::string_view> rows[] = {
      {Language::filipino, "EN-US"},  {Language::khmer, "EN-US"},         {Language::burmese, "EN-US"},
      {Language::persian, "EN-US"},   {Language::mongolian, "EN-US"},      {Language::tibetan, "ZH"},
      {Language::uyghur, "ZH"},       {Language::cantonese, "ZH"},         {Language::traditional_chinese, "ZH-HANT"},
      {Language::simplified_chinese, "ZH-HANS"}, {Language::brazilian_portuguese, "PT-BR"}, {Language::hungarian, "HU"},
      {Language::english, "EN-US"},   {Language::ukrainian, "UK"}};
  for (auto [language, code] : rows) EXPECT_EQ(deepl_target_code(language), code) << language.tag();
}

TEST_F(ProviderRequests, GoogleAndCaiyunJsonRequests) {
  answer("/language/translate/v2", 200,
         R"({"data":{"translations":[{"translatedText":"it&#39;s","detectedSourceLanguage":"ja"},{"translatedText":"2"}]}})");
  auto google = make("google-translate", " KG ", "http://ignored.invalid");
  // The entity &#39; comes back as it was received: the provider does not decode it. The
  // configured base URL, the model and the prompt have no effect on the request.
  EXPECT_EQ(run(*google, "a\"b\\c\n", Language::japanese, "x", std::string_view("y")).value_or(""), "it&#39;s");
  auto request = server.requests().at(0);
  EXPECT_EQ(request.target, "/language/translate/v2?key=KG");
  EXPECT_EQ(request.body, R"({"q":["a\"b\\c\n"],"target":"ja-JP","format":"text"})");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  server.clear_log();
  (void)run(*google, "t", Language::cantonese);
  EXPECT_EQ(server.requests().at(0).body, R"({"q":["t"],"target":"yue-HK","format":"text"})");

  answer("/v1/translator", 200, R"({"rc":0,"target":["first","second"]})");
  auto caiyun = make("caiyun", "KY");
  server.clear_log();
  EXPECT_EQ(run(*caiyun, "[1]hi", Language::japanese, "whatever", std::string_view("p")).value_or(""), "first");
  request = server.requests().at(0);
  EXPECT_EQ(request.target, "/v1/translator");
  EXPECT_EQ(request.header("X-Authorization"), "token KY");
  EXPECT_EQ(request.body,
            R"({"source":["[1]hi"],"trans_type":"auto2ja","request_id":"velumi-caiyun","detect":true,"media":"text"})");
  // Caiyun codes carry the script for Chinese but no region for Portuguese, and each is prefixed
  // with "auto2".
  const std::pair<Language, std::string_view> types[] = {{Language::traditional_chinese, "auto2zh-Hant"},
                                                         {Language::portuguese, "auto2pt"},
                                                         {Language::polish, "auto2pl"}};
  for (auto [language, trans_type] : types) {
    server.clear_log();
    ASSERT_TRUE(run(*caiyun, "t", language));
    EXPECT_NE(server.requests().at(0).body.find(fmt::format(R"("trans_type":"{}")", trans_type)), std::string::npos);
  }
  // Emptied so that the check below proves the refusal comes before any request. Portuguese is
  // accepted as "pt", yet its Brazilian form is refused and not mapped to it.
  server.clear_log();
  EXPECT_EQ(error_text(run(*caiyun, "t", Language::brazilian_portuguese)),
            "Caiyun does not support target language pt-BR");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(caiyun_target_code(Language::malay), std::nullopt);
}

}  // namespace
}  // namespace velumi::llm
