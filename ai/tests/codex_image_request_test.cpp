// The streamed image request against a loopback stand-in for the service:
// the body and headers as sent, the one refresh after a 401, what is never
// sent twice, and that no token reaches an error text.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "ai/codex_client.h"
#include "ai/testing/image_stream_answer.h"
#include "base/log/log.h"
#include "base/text/base64.h"
#include "runtime/secrets/memory_secret_store.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::ai {
namespace {

using velumi::testing::FakeHttpServer;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;

// Used three times over: it forms the client's responses URL, registers the handler and picks the
// image requests out of the server's log, so the three can't drift apart.
constexpr std::string_view kResponsesPath = "/backend-api/codex/responses";

// The identifier sits at the top level of the payload, which is found because the fixture's
// namespace, "claim", is absent. The account is pasted in unescaped, so it must not contain quotes
// or backslashes.
std::string jwt_with_account(std::string_view account) {
  return "h." + encode_base64(R"({"chatgpt_account_id":")" + std::string(account) + "\"}", Base64Alphabet::url_safe,
                              Base64Padding::none) +
         ".s";
}

using ai::testing::answer_image;

// One server, one secret store and one client per test. The member order matters: the client's
// initialiser uses the server's URL and the store, so both must be declared before it, and the
// client is destroyed before them.
struct ServiceFixture {
  FakeHttpServer server;
  std::shared_ptr<runtime::MemorySecretStore> secrets = std::make_shared<runtime::MemorySecretStore>();
  CodexClient client;

  // The base URL is given a trailing slash on purpose of coverage: refreshes must still arrive at
  // "/oauth/token" with a single slash. The random source is fixed at 0.0, so nothing that draws
  // on it varies between runs.
  ServiceFixture()
      : client(CodexConfig{server.url() + "/", "app_test", server.url() + std::string(kResponsesPath), "claim"},
               *runtime::build_http_client(runtime::HttpSettings{},
                                           {.clock = nullptr, .random = [] { return 0.0; }, .user_agent = {}}),
               codex_token_store_key(secrets)) {}

  // Saving again replaces the earlier record, which lets a test change its tokens midway. A failed
  // assertion here leaves only this method; the calling test carries on.
  void sign_in(CodexTokens tokens) { ASSERT_TRUE(client.token_store().save(tokens)); }
  // The matching requests are moved out of the list, so this relies on requests() returning a list
  // of its own and not the server's log.
  std::vector<FakeRequest> requests_to(std::string_view path) const {
    std::vector<FakeRequest> out;
    for (FakeRequest& r : server.requests())
      if (r.path == path) out.push_back(std::move(r));
    return out;
  }
  // The refresh endpoint answering with a new access token.
  void serve_refresh(std::string access = "access-2") {
    // The new token is captured by value because the handler runs after this method has returned.
    // The reply holds no refresh token, so the client has to keep the one it has.
    server.on("POST", "/oauth/token", [access](const FakeRequest&, FakeResponse& r) {
      r.send(200, {{"Content-Type", "application/json"}}, R"({"access_token":")" + access + "\"}");
    });
  }
};

// There is no id token and "access-1" is not a JWT, so requests signed in this way carry no
// account identifier.
CodexTokens signed_in(std::string access = "access-1", std::optional<std::string> refresh = "refresh-1") {
  return CodexTokens{std::nullopt, std::move(access), std::move(refresh), "Bearer", 3600, std::nullopt};
}

TEST(CodexImageRequest, SendsTheBodyInTheServiceOrderWithTheAccountHeaders) {
  ServiceFixture f;
  // Only the id token holds an account; the access token is opaque, so "acct-7" can have come from
  // nowhere else.
  f.sign_in(CodexTokens{jwt_with_account("acct-7"), "access-1", "refresh-1", std::nullopt, std::nullopt, std::nullopt});
  f.server.on("POST", std::string(kResponsesPath), [](const FakeRequest&, FakeResponse& r) { answer_image(r); });

  // The quotes in the prompt test the JSON escaping, and the source image is what turns the action
  // into "edit".
  auto request = CodexImageRequest::create("draw \"it\"", "gpt-5").with_source_image("data:image/png;base64,AA");
  auto image = f.client.generate_image(std::move(request));
  ASSERT_TRUE(image) << image.error().to_string();
  // The flag tells base64 data from an address: with true, url() wraps the data as a PNG data URL.
  EXPECT_EQ(*image, (CodexImage{"QUJD", true}));
  EXPECT_EQ(image->url(), "data:image/png;base64,QUJD");

  const auto sent = f.requests_to(kResponsesPath);
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared as text, which fixes the order of the fields and also shows that
  // "size" is left out when it isn't set.
  EXPECT_EQ(sent[0].body,
            R"({"model":"gpt-5","instructions":"Generate or edit the requested image.",)"
            R"("tools":[{"type":"image_generation","quality":"high","action":"edit"}],)"
            R"("tool_choice":{"type":"image_generation"},)"
            R"("input":[{"type":"message","role":"user","content":[{"type":"input_text","text":"draw \"it\""},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,AA","detail":"high"}]}],)"
            R"("stream":true,"store":false})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(sent[0].header("chatgpt-account-id"), "acct-7");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // A missing header becomes an empty string, which fails the check instead of reading an empty
  // optional.
  EXPECT_TRUE(sent[0].header("User-Agent").value_or("").starts_with("velumi-ai/"));
  EXPECT_NE(sent[0].header("Accept"), "text/event-stream");  // the body's "stream" asks for it

  // Generating without a source: action "generate", a size when asked; no
  // account identifier readable: no header, still sent.
  f.sign_in(signed_in());
  // Drops the first request from the log, so the count below covers the second call alone.
  f.server.clear_log();
  auto plain = CodexImageRequest::create("p", "m");
  plain.size = "1024x1536";
  ASSERT_TRUE(f.client.generate_image(std::move(plain)));
  const auto second = f.requests_to(kResponsesPath);
  ASSERT_EQ(second.size(), 1u);
  // When a size is given, it stands between the quality and the action.
  EXPECT_NE(second[0].body.find(R"("tools":[{"type":"image_generation","quality":"high","size":"1024x1536","action":"generate"}])"),
            std::string::npos)
      << second[0].body;
  EXPECT_EQ(second[0].header("chatgpt-account-id"), std::nullopt);
}

TEST(CodexImageRequest, RefreshesOnceAfterA401AndSendsTheSameBodyAgain) {
  ServiceFixture f;
  f.sign_in(signed_in());
  f.serve_refresh();
  // Atomic because the handler runs outside the test's own thread.
  std::atomic<int> calls = 0;
  f.server.on("POST", std::string(kResponsesPath), [&](const FakeRequest& req, FakeResponse& r) {
    // Only the first request is refused. The retry must carry the refreshed token, which is
    // checked in the handler as it arrives.
    if (++calls == 1) return r.send(401, "expired");
    EXPECT_EQ(req.header("Authorization"), "Bearer access-2");
    answer_image(r, "https://files.test/a.png");
  });
  auto image = f.client.generate_image(CodexImageRequest::create("p", "m"));
  ASSERT_TRUE(image) << image.error().to_string();
  EXPECT_EQ(*image, (CodexImage{"https://files.test/a.png", false}));
  const auto images = f.requests_to(kResponsesPath);
  ASSERT_EQ(images.size(), 2u);
  // The retry repeats the body byte for byte; only the authorization changes.
  EXPECT_EQ(images[0].body, images[1].body);
  const auto refreshes = f.requests_to("/oauth/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"client_id":"app_test","grant_type":"refresh_token","refresh_token":"refresh-1"})");
  // The refresh identifies itself by the client id and refresh token in its body, so the expired
  // access token is not sent along.
  EXPECT_EQ(refreshes[0].header("Authorization"), std::nullopt);
  // The merged record is saved: the refresh token kept, the access token new.
  auto stored = f.client.token_store().load();
  // Two levels to check: the load must succeed, and it must have found a record, before the fields
  // can be read.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->access_token, "access-2");
  EXPECT_EQ((*stored)->refresh_token, "refresh-1");
}

TEST(CodexImageRequest, FailuresOfTheRequestAndTheRefresh) {
  // A refresh follows only a 401, and only if a refresh token is at hand. "401 twice" shows the
  // limit: one refresh, one resend, then the second 401 is the final error. A refresh token of
  // nothing but white space, including the wide space U+3000, counts as absent. "{url}" and
  // "{auth}" stand for addresses known only once the row's server runs.
  const struct {
    std::string name;
    CodexTokens tokens;
    std::vector<int> image_statuses;  // answered in turn; 200 streams an image
    int refresh_status;               // 0: the refresh endpoint is not called
    std::string error;
    std::size_t images_sent;
  } rows[] = {
      {"401 twice", signed_in(), {401, 401}, 200, "{url} returned 401 Unauthorized: no", 2},
      {"403", signed_in(), {403}, 0, "{url} returned 403 Forbidden: no", 1},
      {"no refresh token", signed_in("access-1", std::nullopt), {401}, 0,
       "stored Codex OAuth token does not include a refresh token", 1},
      {"blank refresh token", signed_in("access-1", " \t\u3000"), {401}, 0,
       "stored Codex OAuth token does not include a refresh token", 1},
      {"refresh refused", signed_in(), {401}, 400, "{auth}/oauth/token returned 400 Bad Request: no", 1},
      {"500 not resent", signed_in(), {500}, 0, "{url} returned 500 Internal Server Error: no", 1},
      {"refresh 500 not resent", signed_in(), {401}, 500,
       "{auth}/oauth/token returned 500 Internal Server Error: no", 1},
      {"429 not resent", signed_in(), {429}, 0, "{url} returned 429 Too Many Requests: no", 1},
  };
  for (const auto& row : rows) {
    ServiceFixture f;
    f.sign_in(row.tokens);
    std::atomic<std::size_t> call = 0;
    const std::vector<int> statuses = row.image_statuses;
    f.server.on("POST", std::string(kResponsesPath), [&, statuses](const FakeRequest&, FakeResponse& r) {
      // The index stops at the last status, so {401, 401} gives 0, 1, 1 and so on. A request too
      // many is still answered and shows up in the count below instead of reading past the list.
      const int status = statuses[std::min(call++, statuses.size() - 1)];
      if (status == 200) return answer_image(r);
      r.send(status, "no");
    });
    const int refresh_status = row.refresh_status;
    // Registered even in rows where it must stay unused; the count at the end tells whether it was
    // called.
    f.server.on("POST", "/oauth/token", [refresh_status](const FakeRequest&, FakeResponse& r) {
      if (refresh_status == 200) return r.send(200, R"({"access_token":"access-2"})");
      r.send(refresh_status, "no");
    });
    auto image = f.client.generate_image(CodexImageRequest::create("p", "m"));
    ASSERT_FALSE(image) << row.name;
    std::string expected = row.error;
    // The numbers 5 and 6 in these replacements are the lengths of "{url}" and "{auth}". A row
    // without a placeholder is left as it is.
    if (auto at = expected.find("{url}"); at != std::string::npos)
      expected.replace(at, 5, f.server.url() + std::string(kResponsesPath));
    if (auto at = expected.find("{auth}"); at != std::string::npos) expected.replace(at, 6, f.server.url());
    EXPECT_EQ(image.error().message(), expected) << row.name;
    EXPECT_EQ(f.requests_to(kResponsesPath).size(), row.images_sent) << row.name;
    // Even a refresh answered with 500 is sent exactly once.
    EXPECT_EQ(f.requests_to("/oauth/token").size(), row.refresh_status == 0 ? 0u : 1u) << row.name;
  }
}

TEST(CodexImageRequest, ReadsTheStreamChunkByChunk) {
  // The first row cuts a two-byte character between chunks, so bytes must be joined before they
  // are decoded. An error event wins over an address that comes after it. A byte that is not valid
  // UTF-8 fails the read instead of being replaced, and a partial image is not returned when the
  // connection drops.
  const struct {
    std::string name;
    std::vector<std::string> chunks;  // raw chunks of the body
    bool drop = false;                // the connection ends before the body does
    std::string expected;             // the image, or the error's text
  } rows[] = {
      {"a character split across chunks",
       {"data: {\"type\":\"response.output_text.done\",\"text\":\"caf\xC3", "\xA9\"}\n\n", "data: [DONE]\n\n"}, false,
       "Codex returned no image URL or image result. Response text: caf\xC3\xA9"},
      {"nothing but the sentinel", {"data: [DONE]\n\n"}, false,
       "Codex returned no image URL or image result. Response text: none"},
      {"an error event ends it", {"data: {\"type\":\"error\",\"error\":{\"message\":\"moderation\"}}\n\n",
        "data: {\"url\":\"https://late.test\"}\n\n"}, false, "moderation"},
      {"bytes that are not UTF-8", {"data: {\"url\":\"https://x.test/\xFF\"}\n\n"}, false,
       "failed to read the image stream of `{url}`"},
      {"dropped half-way", {"data: {\"partial_image_b64\":\"QQ==\"}\n\n"}, true,
       "failed to read the image stream of `{url}`"},
      {"an image then the end", {"data: {\"b64_json\":\"QQ==\"}\n\n"}, false, "data:image/png;base64,QQ=="},
  };
  for (const auto& row : rows) {
    ServiceFixture f;
    f.sign_in(signed_in());
    f.server.on("POST", std::string(kResponsesPath), [&](const FakeRequest&, FakeResponse& r) {
      // The head is sent by hand so that the body can follow in the row's own chunks and can be
      // cut off before its end.
      r.send_head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
      for (const std::string& chunk : row.chunks) r.write_chunk(chunk);
      // Closing without the final chunk is what tells the client that the body is incomplete.
      if (row.drop) return r.close();
      r.end_chunks();
    });
    auto image = f.client.generate_image(CodexImageRequest::create("p", "m"));
    std::string expected = row.expected;
    if (auto at = expected.find("{url}"); at != std::string::npos)
      expected.replace(at, 5, f.server.url() + std::string(kResponsesPath));
    // One string covers both outcomes: the image's URL on success, the message on failure.
    EXPECT_EQ(image ? image->url() : image.error().message(), expected) << row.name;
    // A stream that fails partway is not requested again.
    EXPECT_EQ(f.requests_to(kResponsesPath).size(), 1u) << row.name;
  }
}

TEST(CodexImageRequest, NoTokenReachesAnErrorText) {
  // Both tokens contain the word "sentinel", so one search finds either of them, even when only
  // the start is left.
  const std::string access = "sentinel-access-4f1c9a";
  const std::string refresh = "sentinel-refresh-7b2d0e";
  auto captured = std::make_shared<log::CaptureSink>();
  log::SinkGuard guard(captured);
  // The most detailed level, so that the final check covers the log lines of the quietest kind
  // too.
  log::set_filter("trace");
  // 400 and 500 fail at the image request itself. 401 leads on to the refresh, which is refused as
  // well, so there the error quotes the refresh endpoint's reply.
  for (int status : {400, 401, 500}) {
    ServiceFixture f;
    f.sign_in(signed_in(access, refresh));
    // The tokens come first, well within the part of the body that is quoted, and the 5000
    // characters after them push the body over the limit so that it is cut.
    const std::string echo = "you sent " + access + " and " + refresh + " " + std::string(5000, 'x');
    f.server.on("POST", std::string(kResponsesPath),
                [&](const FakeRequest&, FakeResponse& r) { r.send(status == 401 ? 401 : status, echo); });
    f.server.on("POST", "/oauth/token", [&](const FakeRequest&, FakeResponse& r) { r.send(401, echo); });
    auto image = f.client.generate_image(CodexImageRequest::create("p", "m"));
    ASSERT_FALSE(image);
    const std::string text = image.error().to_string();
    EXPECT_EQ(text.find("sentinel"), std::string::npos) << text.substr(0, 200);
    // The tokens must be replaced by the marker; this rules out passing merely because the body
    // was left out.
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << status;
    // The body is quoted up to its first 4096 bytes, then its length.
    EXPECT_LT(text.size(), 4096u + 200u);
    EXPECT_TRUE(text.ends_with(" bytes)")) << text.substr(text.size() - 40);
  }
  // Returns to the log settings of the environment, so the trace level doesn't carry over to later
  // tests.
  log::init_from_env();
  EXPECT_EQ(captured->all_text().find("sentinel"), std::string::npos);
}

TEST(CodexImageRequest, NotConfiguredOrSignedOutSendsNothing) {
  ServiceFixture f;
  // Borrows the fixture's HTTP client: the deleter does nothing, so the fixture stays the owner
  // and must outlive this client. Being declared later, this one is destroyed first.
  CodexClient unconfigured(CodexConfig{}, std::shared_ptr<const runtime::HttpClient>(&f.client.web_client(), [](auto*) {}),
                           codex_token_store_key(f.secrets));
  // The store is empty too, yet the error names the setting, so the configuration is checked
  // before the tokens.
  auto missing = unconfigured.generate_image(CodexImageRequest::create("p", "m"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("VELUMI_CODEX_AUTH_ENDPOINT"), std::string::npos);

  // Has to come before the sign-in below, as it needs the empty store.
  auto signed_out = f.client.generate_image(CodexImageRequest::create("p", "m"));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().to_string(), "missing stored Codex OAuth token");

  CodexClient plain_http(CodexConfig{"http://auth.example", "app", "http://api.example/r", "c"},
                         std::shared_ptr<const runtime::HttpClient>(&f.client.web_client(), [](auto*) {}),
                         codex_token_store_key(f.secrets));
  // With tokens in the shared store, a missing sign-in can't be the reason for the refusal that
  // follows.
  f.sign_in(signed_in());
  auto refused = plain_http.generate_image(CodexImageRequest::create("p", "m"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("must use https"), std::string::npos);
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(CodexImageRequest, TwoRequestsRefusedTogetherShareOneRefresh) {
  ServiceFixture f;
  f.sign_in(signed_in());
  std::atomic<int> refused = 0;
  // Releases the two threads together just before they call the client; it does not wait for the
  // refusals. One refresh is expected however they interleave: a request refused late must take
  // over the token already renewed, and one that starts late already sends the new one.
  std::barrier both_refused(2);
  f.server.on("POST", std::string(kResponsesPath), [&](const FakeRequest& req, FakeResponse& r) {
    // Decides by the token and not by a call count, because the order in which the requests arrive
    // is not fixed.
    if (req.header("Authorization") == "Bearer access-1") {
      ++refused;
      return r.send(401, "expired");
    }
    answer_image(r);
  });
  f.serve_refresh();
  // Sized in advance so that each thread writes only its own element, which needs no lock.
  std::vector<Result<CodexImage>> results(2, CodexImage{});
  {
    // The threads join when this vector is destroyed at the end of the block, so the results are
    // complete before they are read.
    std::vector<std::jthread> jobs;
    for (int i = 0; i < 2; ++i)
      jobs.emplace_back([&, i] {
        both_refused.arrive_and_wait();
        results[i] = f.client.generate_image(CodexImageRequest::create("p", "m"));
      });
  }
  for (const auto& result : results) EXPECT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(f.requests_to("/oauth/token").size(), 1u);
}

}  // namespace
}  // namespace velumi::ai
