// How failed exchanges reach the user: one table per protocol, then the
// guarantees every provider keeps (keys never shown, bodies quoted capped,
// billable requests not repeated, no redirects, bounded replies).

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/tests/loopback_port.h"
#include "llm/providers/provider_exchange.h"
#include "llm/providers/provider_translator.h"
#include "llm/tests/provider_test_support.h"

namespace velumi::llm {
namespace {

using ProviderFailures = ProviderFixture;

struct Row {
  int status;
  std::string body;
  std::string expected;  // the error text, or "=" followed by the reply
};

// Runs one table against a single provider with key "K" and the fixture's server as base URL. The
// path has to be the one this provider posts to, since the prepared answer is registered there. A
// fatal assertion leaves this helper alone: the remaining rows of the table are skipped, but the
// calling test goes on to its next table.
void check_rows(ProviderFixture& f, std::string_view id, const std::string& path, std::span<const Row> rows) {
  auto provider = f.make(id, "K", f.server.url());
  ASSERT_TRUE(provider);
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", id, row.status, row.body));
    f.answer(path, row.status, row.body);
    auto reply = f.run(*provider);
    if (row.expected.starts_with("=")) {
      ASSERT_TRUE(reply) << reply.error().to_string();
      // A lone "=" expects success with an empty text, which is different from a reply that has no
      // content.
      EXPECT_EQ(*reply, row.expected.substr(1));
    } else {
      EXPECT_EQ(error_text(reply), row.expected);
    }
  }
}

TEST_F(ProviderFailures, ChatCompletionsReplies) {
  // Quota is recognised by status 429 or by wording in the body whatever its case, so a 402 or a
  // 500 can report it too. Success covers the 2xx range: 299 is read as a reply, 300 is a failure.
  // From a JSON failure the text comes from error.message, from error itself if it is a string, or
  // from detail; with none of these the raw body is quoted. An empty string is valid content, but
  // null, a number or a choices value of the wrong shape is not.
  const Row rows[] = {
      {429, "slow down", "provider_quota_exceeded:openai"},
      {402, R"({"error":"CREDIT BALANCE IS TOO LOW"})", "provider_quota_exceeded:openai"},
      {500, "Quota reached", "provider_quota_exceeded:openai"},
      {401, "B", "openai API request failed (401 Unauthorized): B"},
      {300, "multiple", "openai API request failed (300 Multiple Choices): multiple"},
      {599, "odd", "openai API request failed (599 <unknown status code>): odd"},
      // A JSON reply says its message, not its JSON.
      {401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
       "openai API request failed (401 Unauthorized): Incorrect API key provided"},
      {400, R"({"error":"model not found"})", "openai API request failed (400 Bad Request): model not found"},
      {404, R"({"detail":"Not Found"})", "openai API request failed (404 Not Found): Not Found"},
      {400, R"({"error":{"code":7}})", R"(openai API request failed (400 Bad Request): {"error":{"code":7}})"},
      {400, R"(["a"])", R"(openai API request failed (400 Bad Request): ["a"])"},
      {299, R"({"choices":[{"message":{"content":"ok"}}]})", "=ok"},
      {200, R"({"choices":[{"message":{"content":""}}]})", "="},
      {200, R"({"choices":[{"message":{"content":null}}]})", "openai returned no content"},
      {200, R"({"choices":[{"message":{"content":5}}]})", "openai returned no content"},
      {200, R"({"choices":[]})", "openai returned no content"},
      {200, R"({"choices":null})", "openai returned no content"},
      {200, R"({"choices":{"0":1}})", "openai returned no content"},
  };
  check_rows(*this, "openai", "/v1/chat/completions", rows);

  answer("/v1/chat/completions", 200, "<html>");
  auto reply = run(*make("openai", "K"));
  ASSERT_FALSE(reply);
  // message() is the outermost text alone; the JSON reader's own detail sits deeper in the chain
  // and is left unpinned here.
  EXPECT_EQ(reply.error().message(), "failed to decode the reply body as JSON");

  // Each provider names itself.
  answer("/chat/completions", 429, "");
  EXPECT_EQ(error_text(run(*make("deepseek", "K"))), "provider_quota_exceeded:deepseek");
  EXPECT_EQ(error_text(run(*make("openai-compatible", {}, server.url()))), "provider_quota_exceeded:openai-compatible");
}

TEST_F(ProviderFailures, ClaudeAndGeminiReplies) {
  // The first content block decides: a text block behind a tool_use block is not searched for. 529
  // has no registered reason phrase, so the placeholder stands in its place.
  const Row claude[] = {
      {200, R"({"content":[]})", "Claude returned no content"},
      {200, R"({"content":[{"type":"tool_use"},{"type":"text","text":"late"}]})", "Claude returned no content"},
      {400, "Your credit balance is too low", "provider_quota_exceeded:claude"},
      {529, "busy", "claude API request failed (529 <unknown status code>): busy"},
  };
  check_rows(*this, "claude", "/v1/messages", claude);
  // A candidate stopped for SAFETY has no content, and a part may hold something other than text;
  // both end as "no content". RESOURCE_EXHAUSTED in the body means quota even under status 400.
  const Row gemini[] = {
      {200, R"({"candidates":[]})", "Gemini returned no content"},
      {200, R"({"candidates":[{"finishReason":"SAFETY"}]})", "Gemini returned no content"},
      {200, R"({"candidates":[{"content":{"parts":[{"inlineData":{}}]}}]})", "Gemini returned no content"},
      {400, R"({"status":"RESOURCE_EXHAUSTED"})", "provider_quota_exceeded:gemini"},
      {404, "no model", "gemini API request failed (404 Not Found): no model"},
  };
  // The model is part of the Gemini path, so the "m" here must match the model that the fixture's
  // run() asks for.
  check_rows(*this, "gemini", "/v1beta/models/m:generateContent", gemini);
}

TEST_F(ProviderFailures, MachineTranslationReplies) {
  const std::string html(900, 'h');
  auto deepl = make("deepl", "K", server.url());
  answer("/v2/translate", 403, "Forbidden");
  EXPECT_EQ(error_text(run(*deepl)), "DeepL API failed (403 Forbidden): Forbidden");
  answer("/v2/translate", 403, R"({"message":"Wrong endpoint"})");
  EXPECT_EQ(error_text(run(*deepl)), "DeepL API failed (403 Forbidden): Wrong endpoint");
  answer("/v2/translate", 200, html, "text/html");
  auto parse = run(*deepl);
  ASSERT_FALSE(parse);
  // DeepL's parse error gives the size of the body instead of its text. The chain holds two
  // entries, this message and the reader's cause, and neither may contain a piece of the page.
  EXPECT_EQ(parse.error().message(), "DeepL JSON parse (body was: 900 bytes)");
  EXPECT_EQ(parse.error().chain().size(), 2u);
  EXPECT_EQ(parse.error().to_string().find("hhh"), std::string::npos);
  // The duplicate is reported at column 35, the end of the second "text" name in a body of 42
  // bytes. The last row nests three arrays for response, translation list and translation, each
  // read by position.
  const Row deepl_rows[] = {
      {200, R"({"translations":[]})", "DeepL returned no translations"},
      {200, R"({"translations":[{"text":"a","text":"b"}]})",
       "DeepL JSON parse (body was: 42 bytes): translations[0]: duplicate field `text` at line 1 column 35"},
      {200, R"([[["in sequence form"]]])", "=in sequence form"},
  };
  check_rows(*this, "deepl", "/v2/translate", deepl_rows);

  // Unlike DeepL, Google's parse error quotes the body itself, and so does Caiyun's below.
  const Row google[] = {
      {403, "denied", "Google Translate API failed (403 Forbidden): denied"},
      {200, R"({"data":{"translations":[]}})", "Google returned no translations"},
      {200, R"({"error":1})", R"(Google JSON parse: {"error":1}: missing field `data` at line 1 column 11)"},
  };
  check_rows(*this, "google-translate", "/language/translate/v2", google);

  // An empty or blank 409 gets an explanation of its own; any other body is quoted. A missing rc
  // counts as success but a null one is a parse error, and a non-zero rc wins over a target that
  // is present. For the message, msg comes first; a blank msg leads to the whole body being
  // quoted, not to the message field. The target may be a string or a list of strings, and a
  // missing or null one means no translations.
  const Row caiyun[] = {
      {409, "", "Caiyun API failed (409 Conflict): unsupported target language or translation direction"},
      {409, " \n", "Caiyun API failed (409 Conflict): unsupported target language or translation direction"},
      {409, "taken", "Caiyun API failed (409 Conflict): taken"},
      {200, R"({"target":"only"})", "=only"},
      {200, R"({"rc":0,"target":[]})", "Caiyun returned no translations"},
      {200, R"({"rc":0})", "Caiyun returned no translations"},
      {200, R"({"rc":0,"target":null})", "Caiyun returned no translations"},
      {200, R"({"rc":7,"msg":"bad words","message":"other","target":"x"})", "Caiyun API returned rc=7: bad words"},
      {200, R"({"rc":7,"msg":" ","message":"other"})",
       R"(Caiyun API returned rc=7: {"rc":7,"msg":" ","message":"other"})"},
      {200, R"({"rc":-2,"error":"e"})", "Caiyun API returned rc=-2: e"},
      {200, R"([3,null,null,"m"])", "Caiyun API returned rc=3: m"},
      {200, R"({"rc":0,"target":5})",
       R"(Caiyun JSON parse: {"rc":0,"target":5}: target: data did not match any variant of untagged enum CaiyunTarget at line 1 column 18)"},
      {200, R"({"rc":0,"target":["a",1]})",
       R"(Caiyun JSON parse: {"rc":0,"target":["a",1]}: target: data did not match any variant of untagged enum CaiyunTarget at line 1 column 24)"},
      {200, R"({"rc":null})", R"(Caiyun JSON parse: {"rc":null}: rc: invalid type: null, expected i64 at line 1 column 10)"},
  };
  check_rows(*this, "caiyun", "/v1/translator", caiyun);
}

TEST_F(ProviderFailures, KeysReachNoErrorTextAndNoLog) {
  const std::string key = "KEY-SENTINEL-42";
  auto sink = std::make_shared<log::CaptureSink>();
  // In place before the first provider is built, so the log check at the end covers the whole
  // test.
  log::SinkGuard guard(sink);
  std::vector<std::string> texts;

  // A port is taken and its listener closed at once, which leaves a number nobody listens on:
  // connections to it are refused.
  std::uint16_t port = 0;
  ::close(listen_on_free_port(port));
  ProviderSettings refused = settings(key);
  refused.endpoints = ProviderEndpoints::all_at(fmt::format("http://127.0.0.1:{}", port));
  for (std::string_view id : {"openai", "gemini", "google-translate", "deepl", "caiyun", "claude"}) {
    // Copied for each service because create_provider takes the settings by move.
    ProviderSettings s = refused;
    texts.push_back(error_text(run(**create_provider(id, std::move(s)))));
  }
  // The service echoes the key in a failure reply, a non-JSON success and a bad record.
  const std::string echo = fmt::format("invalid key {} given", key);
  // Each service adds four texts in a fixed order: status 500, status 401, the plain echo under
  // 200, the JSON record under 200. The index used at the end relies on this.
  for (std::string_view id : {"openai", "gemini", "google-translate", "deepl", "caiyun", "claude"}) {
    auto provider = make(id, key);
    for (int status : {500, 401}) {
      // The handlers hold status by reference, so they are good for this pass of the loop alone.
      // The run below belongs to the same pass, and later registrations for the same paths take
      // over.
      server.on("POST", "/v1/chat/completions", [&](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { r.send(status, echo); });
      for (std::string path : {"/v1beta/models/m:generateContent", "/language/translate/v2", "/v2/translate",
                               "/v1/translator", "/v1/messages"})
        server.on("POST", path, [&](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { r.send(status, echo); });
      texts.push_back(error_text(run(*provider)));
    }
    // The echo is not JSON, so it fails in the parser, whose message may quote the body. The
    // second body parses, and Caiyun reports its msg, which carries the key.
    for (std::string_view body : {std::string_view(echo), std::string_view(R"({"rc":1,"target":"x","msg":"KEY-SENTINEL-42"})")}) {
      for (std::string path : {"/v1/chat/completions", "/v1beta/models/m:generateContent", "/language/translate/v2",
                               "/v2/translate", "/v1/translator", "/v1/messages"})
        answer(path, 200, std::string(body));
      texts.push_back(error_text(run(*provider)));
    }
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    // A run that succeeded would have no error text to leak into, and the check above would then
    // pass without proving anything.
    EXPECT_FALSE(text.starts_with("(succeeded")) << text;
  }
  // Six refused connections fill indices 0 to 5, and openai's 500 is at 6, so its 401 is at 7.
  EXPECT_NE(texts[6 + 1].find("[REDACTED]"), std::string::npos) << texts[7];  // openai's 401 quotes the echo masked
  EXPECT_EQ(sink->all_text().find(key), std::string::npos);
  // Stricter than the line before: a key= pair may not be logged even with its value masked.
  EXPECT_EQ(sink->all_text().find("key="), std::string::npos);
}

// A key the service refuses (401 or 403) reads "{name} API … failed
// ({status}): {the service's words}", the key masked in them: the
// interface finds the provider and the status there and says where to
// change the key.
TEST_F(ProviderFailures, ARefusedKeyNamesTheProviderAndTheStatusAndMasksTheKey) {
  const std::string key = "sk-SENTINEL-77";
  // Doubled braces are fmt's escape for single ones, so this is {"error":{"message":"..."}} with
  // the key inside. The full stop right after the key shows that masking replaces the key and
  // nothing next to it.
  const std::string body = fmt::format(R"({{"error":{{"message":"Incorrect API key provided: {}."}}}})", key);
  struct Case {
    std::string_view id;
    std::string path;
    std::string_view prefix;
  } cases[] = {
      {"openai", "/v1/chat/completions", "openai API request failed"},
      {"deepseek", "/chat/completions", "deepseek API request failed"},
      {"openai-compatible", "/chat/completions", "openai-compatible API request failed"},
      {"claude", "/v1/messages", "claude API request failed"},
      {"gemini", "/v1beta/models/m:generateContent", "gemini API request failed"},
      {"deepl", "/v2/translate", "DeepL API failed"},
      {"google-translate", "/language/translate/v2", "Google Translate API failed"},
      {"caiyun", "/v1/translator", "Caiyun API failed"},
  };
  for (const Case& c : cases) {
    auto provider = make(c.id, key, server.url());
    ASSERT_TRUE(provider) << c.id;
    // Both statuses get the same body, so the texts differ in the number and the reason phrase
    // alone.
    for (const auto& [status, reason] : {std::pair(401, "Unauthorized"), std::pair(403, "Forbidden")}) {
      SCOPED_TRACE(fmt::format("{} {}", c.id, status));
      answer(c.path, status, body);
      EXPECT_EQ(error_text(run(*provider)),
                fmt::format("{} ({} {}): Incorrect API key provided: [REDACTED].", c.prefix, status, reason));
    }
  }
}

TEST_F(ProviderFailures, ABillableRequestIsRepeatedOnlyWhenNotServed) {
  auto provider = make("openai", "K");
  const std::string path = "/v1/chat/completions";
  // The standing answer. Statuses given to script() are served ahead of it, one per request, so a
  // repeated request would find "ok" here.
  answer(path, 200, R"({"choices":[{"message":{"content":"ok"}}]})");

  server.script(path, {500});
  // 47 characters reach just past "Server ", which leaves the body of the scripted reply open.
  EXPECT_EQ(error_text(run(*provider)).substr(0, 47), "openai API request failed (500 Internal Server ");
  EXPECT_EQ(server.count("POST", path), 1u);

  server.clear_log();
  // 429 and 408 say that the request was not served, so repeating it cannot be charged twice.
  // Three requests have two waits between them, and since the clock was not reset after the 500,
  // that failure caused no wait.
  server.script(path, {429, 408});
  EXPECT_EQ(run(*provider).value_or("(failed)"), "ok");
  EXPECT_EQ(server.count("POST", path), 3u);
  EXPECT_EQ(clock.waits.size(), 2u);

  // A reply that never comes, and a connection dropped after the request went out.
  server.clear_log();
  // The client gives up after 300 ms while the server holds its reply for 3 s, so the time limit
  // ends the exchange. The service has received the request by then and may have charged for it,
  // hence a count of one.
  auto slow = make_client(std::chrono::milliseconds(300));
  ProviderSettings s = settings("K");
  s.client = slow;
  auto stalled = *create_provider("openai", std::move(s));
  server.on("POST", path, [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { r.pause(std::chrono::seconds(3)); });
  EXPECT_FALSE(run(*stalled));
  EXPECT_EQ(server.count("POST", path), 1u);
  server.clear_log();
  // Closed after the request was read: the client cannot tell whether it was served, so this is
  // not repeated either.
  server.on("POST", path, [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { r.close(); });
  EXPECT_FALSE(run(*provider));
  EXPECT_EQ(server.count("POST", path), 1u);

  // The model listing is a GET: it keeps the client's usual retries.
  server.clear_log();
  server.on("GET", "/models", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { r.send(200, R"({"data":[]})"); });
  // The same kind of server error that ended the POST is retried here: 503 first, then the list,
  // two requests in total.
  server.script("/models", {503});
  EXPECT_TRUE(provider_catalog_entry("openai-compatible", settings({}, server.url())));
  EXPECT_EQ(server.count("GET", "/models"), 2u);
}

TEST_F(ProviderFailures, RedirectsAreFailureReplies) {
  velumi::testing::FakeHttpServer elsewhere;
  // 307 keeps the method and the body, so following it would post the text to another server.
  server.redirect("/v1/messages", elsewhere.url() + "/v1/messages", 307);
  // The redirect has no body, so the message ends right after the colon and space.
  EXPECT_EQ(error_text(run(*make("claude", "K"))), "claude API request failed (307 Temporary Redirect): ");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ProviderFailures, QuotedBodiesAreCappedOnACharacterBoundary) {
  // The cap is 4096 bytes and the two-byte character occupies bytes 4096 and 4097. Cutting at the
  // cap would leave half of it, so the quote stops at 4095. The size appended is that of the whole
  // body: 4095 + 2 + 10240 = 14337.
  std::string body(4095, 'x');
  body += "\xc3\xa9";  // "é" straddles the cap
  body += std::string(10 * 1024, 'y');
  answer("/v2/translate", 502, body);
  auto text = error_text(run(*make("deepl", "K", server.url())));
  const std::string expected =
      fmt::format("DeepL API failed (502 Bad Gateway): {}… ({} bytes)", std::string(4095, 'x'), body.size());
  EXPECT_EQ(text, expected);

  EXPECT_EQ(quote_body("short KEY-SENTINEL-42 body", "KEY-SENTINEL-42"), "short [REDACTED] body");
  EXPECT_EQ(quote_body("a key x here", "x"), "a key x here");  // too short to be a secret
}

TEST_F(ProviderFailures, RepliesPastTheSizeBoundAreRefused) {
  // 64 chunks of 1024 bytes make 65536. Chunked encoding announces no length, so the bound has to
  // be enforced while the body is being read.
  server.on("POST", "/big", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send_head(200, {{"Transfer-Encoding", "chunked"}});
    for (int i = 0; i < 64; ++i) r.write_chunk(std::string(1024, 'z'));
    r.end_chunks();
  });
  auto small = exchange(*client, runtime::HttpRequest::post_json(server.url() + "/big", "{}"), {}, 10'000);
  ASSERT_FALSE(small);
  // The stage tells a failure while reading the body from one before a reply had arrived.
  EXPECT_EQ(small.error().stage, ExchangeFailure::Stage::body);
  EXPECT_EQ(small.error().error.to_string(), "the reply is larger than 10000 bytes");
  // The bound is inclusive: a reply of exactly 65536 bytes is accepted in full.
  auto whole = exchange(*client, runtime::HttpRequest::post_json(server.url() + "/big", "{}"), {}, 65'536);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text.size(), 65'536u);

  // A failure reply too large to read.
  answer("/v1/chat/completions", 500, std::string(max_reply_bytes + 1, 'e'));
  auto reply = run(*make("openai", "K"));
  // With the body unreadable the text reports the reading failure, not the status 500. 46
  // characters end at "the", before the part that states the limit.
  EXPECT_EQ(error_text(reply).substr(0, 46), "Failed to read openai error response body: the");
}

TEST_F(ProviderFailures, CancellingAbortsTheTransfer) {
  // The handler never answers, so the cancellation has to be what ends the transfer.
  server.on("POST", "/v1/chat/completions", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) { r.stall(); });
  auto provider = make("openai", "K");
  sync::CancellationToken cancel;
  // Waits until the server has seen the POST, so the cancellation hits a transfer under way and
  // not a request still to be sent.
  std::thread canceller([&] {
    while (server.count("POST", "/v1/chat/completions") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  auto reply = provider->translate("t", Language::english, "m", std::nullopt, cancel);
  // Joined before the assertion: a fatal failure returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().to_string().find("cancelled"), std::string::npos);

  // Through the manager's interface the job's flag does the same, and the model rides along.
  server.clear_log();
  auto translator = provider_translator(make("openai", "K"), "gpt-4o");
  // Passed by pointer, so it has to outlive the translate call. Clearing the log above matters to
  // the thread below: with the first request still counted it would raise the flag at once.
  std::atomic<bool> job_cancelled{false};
  std::thread flagger([&] {
    while (server.count("POST", "/v1/chat/completions") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    job_cancelled = true;
  });
  auto flagged = translator->translate({"[1]t", Language::french, std::nullopt, &job_cancelled});
  flagger.join();
  ASSERT_FALSE(flagged);
  EXPECT_NE(flagged.error().to_string().find("cancelled"), std::string::npos);
  // Request 0 is this job's own, since the log was cleared before it.
  EXPECT_NE(server.requests().at(0).body.find(R"("model":"gpt-4o")"), std::string::npos);

  server.on("POST", "/v1/chat/completions", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(200, R"({"choices":[{"message":{"content":"[1]x"}}]})");
  });
  // A null flag means a job that cannot be cancelled. The translator is the one whose last job was
  // cancelled, so a cancelled job does not spoil it for the next.
  EXPECT_EQ(translator->translate({"[1]t", Language::french, std::nullopt, nullptr}).value_or(""), "[1]x");
}

}  // namespace
}  // namespace velumi::llm
