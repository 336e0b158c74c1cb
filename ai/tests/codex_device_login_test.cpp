// Device-code sign-in against a loopback stand-in for the authorization
// server, with time driven by hand: the user code's interval, the polls and
// their deadline, the one code exchange, and the attempts' outcomes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/codex_device_login.h"
#include "base/text/base64.h"
#include "runtime/secrets/memory_secret_store.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::ai {
namespace {

using namespace std::chrono_literals;
using velumi::testing::FakeHttpServer;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;

// One server, secret store and sign-in client per test or table row. The server is declared before
// the client because the client's configuration takes its URL. The store is shared with the
// client's token store, so a test can make it fail or look at what was saved. The manual clock is
// not given to the HTTP client; tests pass it to the sign-in calls themselves.
struct AuthFixture {
  FakeHttpServer server;
  std::shared_ptr<runtime::MemorySecretStore> secrets = std::make_shared<runtime::MemorySecretStore>();
  CodexClient client;
  sync::ManualClock clock;

  AuthFixture()
      : client(CodexConfig{server.url(), "app_test", server.url() + "/backend-api/codex/responses", "claim"},
               *runtime::build_http_client(runtime::HttpSettings{},
                                           {.clock = nullptr, .random = [] { return 0.0; }, .user_agent = {}}),
               codex_token_store_key(secrets)) {}

  // The handler keeps its own copy of the body, because it runs after this call has returned.
  void user_code_reply(std::string body) {
    server.on("POST", "/api/accounts/deviceauth/usercode", [body](const FakeRequest&, FakeResponse& r) {
      r.send(200, {{"Content-Type", "application/json"}}, body);
    });
  }
  std::size_t count(std::string_view path) const { return server.count("POST", path); }
};

// Builds a token of three dot-separated parts in which only the middle one means anything: the
// claim JSON in unpadded URL-safe base64. The "h" and "s" around it are fillers, so the account id
// must be found without decoding them.
std::string access_with_account(std::string_view account) {
  return "h." + encode_base64(R"({"chatgpt_account_id":")" + std::string(account) + "\"}", Base64Alphabet::url_safe,
                              Base64Padding::none) +
         ".s";
}

// The interval may be a string or a number. Strings are trimmed and may carry a plus sign, a
// missing member gives 5 seconds, and 0 is raised to 1. The error rows pin the root cause, under
// an outer message about decoding the body.
TEST(CodexDeviceLogin, ReadsTheUserCodeAndItsInterval) {
  const struct {
    std::string interval;  // the member as written, or "" for none
    std::string expected;  // seconds, or the start of the error's root cause
  } rows[] = {
      {R"("interval":"5")", "5"},  {R"("interval":" 7 ")", "7"}, {R"("interval":"+3")", "3"},
      {R"("interval":5)", "5"},    {"", "5"},                    {R"("interval":0)", "1"},
      {R"("interval":"abc")", "invalid digit found in string"},
      {R"("interval":"-1")", "invalid digit found in string"},
      {R"("interval":null)", "data did not match any variant of untagged enum Interval"},
  };
  // A fresh fixture per row keeps one row's handler and recorded requests out of the next.
  for (const auto& row : rows) {
    AuthFixture f;
    f.user_code_reply(R"({"device_auth_id":"D","user_code":"U")" + (row.interval.empty() ? "" : "," + row.interval) +
                      "}");
    auto started = start_device_login(f.client);
    if (!started) {
      EXPECT_TRUE(started.error().message().starts_with("request failed: error decoding response body"))
          << started.error().to_string();
      EXPECT_TRUE(started.error().root_cause().starts_with(row.expected)) << started.error().to_string();
      continue;
    }
    EXPECT_EQ(std::to_string(started->interval.count()), row.expected) << row.interval;
    EXPECT_EQ(started->verification_url, f.server.url() + "/codex/device");
    EXPECT_EQ(started->user_code, "U");
    EXPECT_EQ(started->device_auth_id, "D");
  }

  // The code is also accepted under the member name "usercode". This reply has no interval either,
  // and the single request it took must carry the client id and no Authorization header.
  AuthFixture f;
  f.user_code_reply(R"({"device_auth_id":"D","usercode":"ALT-1"})");
  auto alias = start_device_login(f.client);
  ASSERT_TRUE(alias) << alias.error().to_string();
  EXPECT_EQ(alias->user_code, "ALT-1");
  const auto sent = f.server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"client_id":"app_test"})");
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
}

TEST(CodexDeviceLogin, UnconfiguredSignInSendsNothing) {
  AuthFixture f;
  // The pointer's deleter does nothing, since f.client still owns the HTTP client. The fixture is
  // declared first and so outlives this borrowed use.
  CodexClient unconfigured(CodexConfig{}, std::shared_ptr<const runtime::HttpClient>(&f.client.web_client(), [](auto*) {}),
                           codex_token_store_key(f.secrets));
  auto started = start_device_login(unconfigured);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().to_string().find("`VELUMI_CODEX_AUTH_ENDPOINT` is not set"), std::string::npos);
  // The error alone would not show that the check comes before any traffic, so the server's record
  // must be empty too.
  EXPECT_TRUE(f.server.requests().empty());
}

// The answers of the polls in turn (the last repeats), the waits the test
// drives between them, and what the sign-in comes to.
struct PollCase {
  std::string name;
  // Seconds between polls, as handed to DeviceAuthorization::create.
  std::uint64_t interval;
  std::vector<int> polls;
  // How far the clock is moved each time the sign-in sleeps; one entry per expected sleep.
  std::vector<std::chrono::seconds> waits;
  // When each poll must reach the server, in seconds after the start.
  std::vector<std::chrono::seconds> poll_times;
  // A "{auth}" in the text stands for the server's URL, which is known only once the fixture runs.
  std::string outcome;  // "signed in" or the error's text
};

// The sign-in runs on its own thread and sleeps on the manual clock while the test advances it.
// With an interval of 400 and a limit of 900 seconds, polls fall at 0, 400 and 800; the last wait
// is cut to 100, and one more poll at 900 still counts. If that one is pending too, the attempt
// times out.
TEST(CodexDeviceLogin, PollsUntilAuthorizedOrTimedOut) {
  const PollCase cases[] = {
      {"404, 404, 200", 5, {404, 404, 200}, {5s, 5s}, {0s, 5s, 10s}, "signed in"},
      {"403 counts as pending", 1, {403, 200}, {1s}, {0s, 1s}, "signed in"},
      {"pending past the deadline", 400, {404}, {400s, 400s, 100s}, {0s, 400s, 800s, 900s},
       "device code authorization timed out after 900s"},
      {"the poll after the last wait counts", 400, {404, 404, 404, 200}, {400s, 400s, 100s}, {0s, 400s, 800s, 900s},
       "signed in"},
      {"400 ends it", 5, {400}, {}, {0s}, "{auth}/api/accounts/deviceauth/token returned 400 Bad Request: no"},
  };
  for (const PollCase& c : cases) {
    AuthFixture f;
    const auto start = f.clock.now();
    std::mutex mutex;
    std::vector<std::chrono::seconds> times;
    std::size_t poll = 0;
    f.server.on("POST", "/api/accounts/deviceauth/token", [&](const FakeRequest& req, FakeResponse& r) {
      EXPECT_EQ(req.body, R"({"device_auth_id":"D","user_code":"U-1"})");
      int status;
      {
        // The poll index and the times are shared by all calls of the handler, so they change
        // under one lock.
        std::lock_guard lock(mutex);
        times.push_back(std::chrono::duration_cast<std::chrono::seconds>(f.clock.now() - start));
        // The index stops at the last entry: with {404} all four polls get 404, while {404, 404,
        // 404, 200} reaches 200 on the fourth.
        status = c.polls[std::min(poll++, c.polls.size() - 1)];
      }
      if (status != 200) return r.send(status, "no");
      r.send(200, R"({"authorization_code":"AC","code_challenge":"CC","code_verifier":"V/+"})");
    });
    f.server.on("POST", "/oauth/token", [&](const FakeRequest&, FakeResponse& r) {
      r.send(200, R"({"access_token":")" + access_with_account("acct-9") + R"(","refresh_token":"R"})");
    });
    const auto authorization =
        DeviceAuthorization::create(f.server.url() + "/codex/device", "U-1", "D", c.interval);
    // Placeholder that the login thread overwrites; seeing "not run" in a failure means the
    // sign-in never delivered a result.
    Result<CodexTokens> tokens = fail("not run");
    std::jthread login([&] { tokens = complete_device_login(f.client, authorization, f.clock); });
    for (auto wait : c.waits) {
      // Time may move only once the sign-in is asleep. Advancing earlier would shift the moment
      // its wait begins, and the recorded poll times would no longer match.
      ASSERT_TRUE(f.clock.wait_for_sleepers(1, 30s)) << c.name;
      f.clock.advance(wait);
    }
    // tokens and times are read only after the join, when the login thread has finished writing.
    login.join();
    std::string expected = c.outcome;
    if (auto at = expected.find("{auth}"); at != std::string::npos) expected.replace(at, 6, f.server.url());
    EXPECT_EQ(tokens ? "signed in" : tokens.error().message(), expected) << c.name;
    EXPECT_EQ(times, c.poll_times) << c.name;
    if (!tokens) {
      // A sign-in that was never authorized must not reach the code exchange.
      EXPECT_EQ(f.count("/oauth/token"), 0u) << c.name;
      continue;
    }
    const auto exchanges = f.server.requests();
    const FakeRequest& exchange = exchanges.back();
    EXPECT_EQ(exchange.path, "/oauth/token");
    EXPECT_EQ(exchange.header("Content-Type"), "application/x-www-form-urlencoded");
    // The verifier "V/+" has to arrive as V%2F%2B, because a bare plus sign in a form body would
    // be read as a space.
    EXPECT_EQ(exchange.body, "grant_type=authorization_code&code=AC&redirect_uri=" +
                                 runtime::form_urlencode(f.server.url() + "/deviceauth/callback") +
                                 "&client_id=app_test&code_verifier=V%2F%2B");
    auto stored = f.client.token_store().load();
    // The first test is that loading worked, the second that a token was there.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->refresh_token, "R");
  }
}

// Each row lets the poll succeed at once and breaks a later step. Whatever fails, the attempt ends
// as failed with that error, the code is exchanged exactly once, and nothing stays in the store.
TEST(CodexDeviceLogin, ExchangeAndStoreFailuresEndTheAttempt) {
  const struct {
    std::string name;
    int exchange_status;
    bool store_fails;
    std::string error;
  } rows[] = {
      {"exchange answered 500, sent once", 500, false, "{auth}/oauth/token returned 500 Internal Server Error: code AC [REDACTED] no"},
      {"exchange without access token", 200, false, "request failed: error decoding response body for url ({auth}/oauth/token)"},
      {"store fails", 201, true, "secret storage failed: injected failure"},
  };
  for (const auto& row : rows) {
    AuthFixture f;
    f.server.on("POST", "/api/accounts/deviceauth/token", [](const FakeRequest&, FakeResponse& r) {
      r.send(200, R"({"authorization_code":"AC","code_challenge":"CC","code_verifier":"verifier-secret-1"})");
    });
    const int status = row.exchange_status;
    f.server.on("POST", "/oauth/token", [status](const FakeRequest&, FakeResponse& r) {
      // The body echoes the code and the verifier; the expected text shows the verifier replaced
      // by [REDACTED] and the code left readable.
      if (status == 500) return r.send(500, "code AC verifier-secret-1 no");
      if (status == 200) return r.send(200, R"({"id_token":"x"})");
      // Reached by the row with 201, which only selects this branch: the reply itself is a good
      // 200, so the store is the one thing left to fail.
      r.send(200, R"({"access_token":"A"})");
    });
    if (row.store_fails) f.secrets->fail_on(runtime::MemorySecretStore::Operation::Set);
    CodexLoginAttempts attempts;
    attempts.start("login-1");
    EXPECT_EQ(attempts.latest(), (std::pair<std::string, CodexLoginAttempt>{"login-1", CodexLoginAttempt{}}));
    // No second thread is needed here, as the first poll is answered with a code and the sign-in
    // has no reason to sleep on the manual clock.
    run_codex_device_login(f.client, DeviceAuthorization::create("v", "U", "D", 5), "login-1", attempts, f.clock);
    std::string expected = row.error;
    if (auto at = expected.find("{auth}"); at != std::string::npos) expected.replace(at, 6, f.server.url());
    auto latest = attempts.latest();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->second.status, CodexAuthAttemptStatus::failed) << row.name;
    EXPECT_EQ(latest->second.error, expected) << row.name;
    EXPECT_EQ(f.count("/oauth/token"), 1u) << row.name;
    EXPECT_EQ(f.secrets->entries().size(), 0u) << row.name;
  }
}

// The latest attempt is the one started last, not the one finished last. Finishing "first" leaves
// "second" reported as it was when started, yet still stores the tokens.
TEST(CodexDeviceLogin, TheLatestAttemptIsReportedAndAnEarlierOneStillSignsIn) {
  AuthFixture f;
  f.server.on("POST", "/api/accounts/deviceauth/token", [](const FakeRequest&, FakeResponse& r) {
    r.send(200, R"({"authorization_code":"AC","code_challenge":"CC","code_verifier":"V"})");
  });
  f.server.on("POST", "/oauth/token", [](const FakeRequest&, FakeResponse& r) {
    r.send(200, R"({"access_token":")" + access_with_account("acct-1") + "\"}");
  });
  CodexLoginAttempts attempts;
  EXPECT_EQ(attempts.latest(), std::nullopt);
  attempts.start("first");
  attempts.start("second");
  run_codex_device_login(f.client, DeviceAuthorization::create("v", "U", "D", 5), "first", attempts, f.clock);
  EXPECT_EQ(attempts.latest(), (std::pair<std::string, CodexLoginAttempt>{"second", CodexLoginAttempt{}}));
  EXPECT_EQ(attempts.find("first"), (CodexLoginAttempt{CodexAuthAttemptStatus::succeeded, "acct-1", std::nullopt}))
      << "the earlier attempt records its outcome under its own identifier";
  EXPECT_TRUE(*f.client.token_store().load());

  // Finishing the attempt that is the latest does change what latest() gives.
  run_codex_device_login(f.client, DeviceAuthorization::create("v", "U", "D", 5), "second", attempts, f.clock);
  EXPECT_EQ(attempts.latest(),
            (std::pair<std::string, CodexLoginAttempt>{
                "second", CodexLoginAttempt{CodexAuthAttemptStatus::succeeded, "acct-1", std::nullopt}}));
}

// The record keeps the most recent attempts: the oldest go, and an
// outcome arriving for one of them is dropped.
TEST(CodexDeviceLogin, TheRecordKeepsTheMostRecentAttempts) {
  CodexLoginAttempts attempts;
  std::vector<std::string> dropped;
  // Starts three attempts more than the record holds. start() returns the identifiers it pushed
  // out, so the three oldest come back in order.
  for (std::size_t i = 0; i < CodexLoginAttempts::kKept + 3; ++i)
    for (std::string& id : attempts.start("login-" + std::to_string(i))) dropped.push_back(std::move(id));
  EXPECT_EQ(dropped, (std::vector<std::string>{"login-0", "login-1", "login-2"}));
  // A late outcome must not bring a dropped attempt back.
  attempts.finish("login-1", CodexLoginAttempt{CodexAuthAttemptStatus::failed, std::nullopt, "late"});
  EXPECT_EQ(attempts.find("login-1"), std::nullopt);
  // login-3 is the oldest one kept, which pins the boundary, and the late outcome has not landed
  // on it.
  EXPECT_EQ(attempts.find("login-3"), CodexLoginAttempt{});
  // Counting from 0, kKept + 3 attempts end at number kKept + 2.
  const std::string last = "login-" + std::to_string(CodexLoginAttempts::kKept + 2);
  EXPECT_EQ(attempts.latest(), (std::pair<std::string, CodexLoginAttempt>{last, CodexLoginAttempt{}}));
}

}  // namespace
}  // namespace velumi::ai
