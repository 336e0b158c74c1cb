// The account routes of the image-generation service over HTTP, against a
// loopback authorization server with time driven by hand: what a sign-in
// start answers, how the polling task's outcome shows in the status, sign-
// out, credential-store failures, and an unconfigured service.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/writer.h"
#include "rpc/server/waiting_places.h"
#include "rpc/tests/dripping_service.h"
#include "rpc/tests/routes_codex_fixture.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc::testing {
namespace {

using namespace std::chrono_literals;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;

// Both paths are relative to service_.url(). The error messages expected below are built from the
// same constants, so a changed path changes the handler and the expectation together.
constexpr std::string_view kUserCodePath = "/api/accounts/deviceauth/usercode";
constexpr std::string_view kPollPath = "/api/accounts/deviceauth/token";

// Scripts the three service endpoints a sign-in passes through: user code, poll and token
// exchange. A test may call a helper again for the same path; the later reply then takes over,
// which the table-driven tests rely on.
class CodexAuthRoutes : public CodexRoutesFixture {
 protected:
  // `body` is sent as it stands, malformed intervals included. The handler captures it by value
  // because it runs long after this call has returned.
  void user_code_reply(std::string body) {
    service_.on("POST", std::string(kUserCodePath), [body](const FakeRequest&, FakeResponse& r) {
      r.send(200, {{"Content-Type", "application/json"}}, body);
    });
  }
  // Polls answer `statuses` in turn (the last repeats); 200 grants the code.
  void poll_replies(std::vector<int> statuses) {
    // `statuses` is copied into the handler, while the poll count lives in the fixture, so a test
    // can read it or set it back to 0.
    service_.on("POST", std::string(kPollPath), [this, statuses](const FakeRequest&, FakeResponse& r) {
      std::size_t n;
      {
        // The lock covers just the counter: `n` is the number of polls before this one, and the
        // reply is sent without holding the mutex.
        std::lock_guard lock(polls_mutex_);
        n = polls_++;
      }
      // Clamping the index makes the last status repeat: with {404, 404, 200}, polls 0 and 1 get
      // 404 and poll 2 and later ones get 200. `statuses` must hold at least one entry, since
      // size() - 1 wraps around for an empty list.
      const int status = statuses[std::min(n, statuses.size() - 1)];
      if (status != 200) return r.send(status, {{"Content-Type", "text/plain"}}, "slow down");
      // The verifier holds a slash and a plus sign on purpose: both must be escaped in a form
      // body, which the token exchange check relies on.
      r.send(200, R"({"authorization_code":"AC","code_challenge":"CC","code_verifier":"V/+"})");
    });
  }
  // `access` is pasted into the JSON unescaped, so it must not contain quotes or backslashes. The
  // account id that the status later shows comes from this token.
  void exchange_reply(std::string access) {
    service_.on("POST", "/oauth/token", [access](const FakeRequest&, FakeResponse& r) {
      r.send(200, {{"Content-Type", "application/json"}}, R"({"access_token":")" + access + R"(","refresh_token":"R"})");
    });
  }
  // Starts a sign-in and returns its login id, or an empty string if the reply has none. It uses
  // EXPECT because gtest's ASSERT macros work only in functions returning void, so a caller goes
  // on after a failed start.
  std::string start_login() {
    auto reply = post("/ai/codex/auth/device-code", "");
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto value = json::parse(reply.body);
    if (!value || !value->find("loginId")) return "";
    return value->find("loginId")->as_string();
  }

  // Guards `polls_` while the poll handler counts requests that come from the server's polling
  // task.
  std::mutex polls_mutex_;
  std::size_t polls_ = 0;
};

TEST_F(CodexAuthRoutes, StartingASignInAnswersTheCodeAndItsInterval) {
  // The interval may be a number or a string; a string may have spaces around it or a plus sign. A
  // missing member gives 5 and a 0 is raised to 1, but an explicit null is an error, not the same
  // as missing.
  const struct {
    std::string member;  // the interval member as written, "" for none
    int status;
    std::string expected;  // intervalSeconds, or the end of the 500 message
  } rows[] = {
      {R"("interval":"5")", 200, "5"},
      {R"("interval":" 7 ")", 200, "7"},
      {R"("interval":"+3")", 200, "3"},
      {R"("interval":5)", 200, "5"},
      {"", 200, "5"},
      {R"("interval":0)", 200, "1"},
      {R"("interval":"abc")", 500, ": invalid digit found in string"},
      {R"("interval":"-1")", 500, ": invalid digit found in string"},
      {R"("interval":null)", 500, ": data did not match any variant of untagged enum Interval"},
  };
  for (const auto& row : rows) {
    // The comma is added only with a member, so the row without an interval still yields valid
    // JSON.
    user_code_reply(R"({"device_auth_id":"D","user_code":"U-1")" + (row.member.empty() ? "" : "," + row.member) + "}");
    // The body sent here has a member the route does not know; the start must succeed all the
    // same.
    auto reply = post("/ai/codex/auth/device-code", R"({"ignored":true})");
    ASSERT_EQ(reply.status, row.status) << row.member << " " << reply.body;
    auto value = json::parse(reply.body);
    ASSERT_TRUE(value) << reply.body;
    if (row.status == 500) {
      const std::string message = value->find("message")->as_string();
      // The start and the cause of the message are checked separately, which leaves the text
      // between them open.
      EXPECT_TRUE(message.starts_with("request failed: error decoding response body")) << message;
      EXPECT_NE(message.find(row.expected), std::string::npos) << message;
      continue;
    }
    const std::string login = value->find("loginId")->as_string();
    EXPECT_EQ(login.size(), 36u);
    // The whole body is compared, so the order of its members is fixed too. The login id differs
    // on each start and is therefore taken from the reply; the 900 seconds are the same limit at
    // which a pending attempt times out.
    EXPECT_EQ(reply.body, R"({"loginId":")" + login + R"(","verificationUrl":")" + service_.url() +
                              R"(/codex/device","userCode":"U-1","intervalSeconds":)" + row.expected +
                              R"(,"timeoutSeconds":900})")
        << row.member;
  }

  // The code is also accepted under the member name `usercode`, and is still answered as
  // `userCode`.
  user_code_reply(R"({"device_auth_id":"D","usercode":"ALT-2"})");
  auto alias = post("/ai/codex/auth/device-code", "");
  ASSERT_EQ(alias.status, 200) << alias.body;
  EXPECT_NE(alias.body.find(R"("userCode":"ALT-2")"), std::string::npos) << alias.body;
}

TEST_F(CodexAuthRoutes, AFailedStartRecordsNoAttempt) {
  EXPECT_EQ(get("/ai/codex/auth/status").pair(), std::pair(200, std::string(R"({"signedIn":false})")));
  service_.on("POST", std::string(kUserCodePath), [](const FakeRequest&, FakeResponse& r) {
    r.send(403, {{"Content-Type", "application/json"}}, R"({"error":"nope"})");
  });
  auto reply = post("/ai/codex/auth/device-code", "");
  // The quotes of the service's reply are written here already escaped, as they appear inside the
  // JSON string of the error answer.
  EXPECT_EQ(reply.pair(), std::pair(500, api_error(500, service_.url() + std::string(kUserCodePath) +
                                                           " returned 403 Forbidden: {\\\"error\\\":\\\"nope\\\"}")));
  // A recorded attempt would add a `login` member, so the exact body proves that the failed start
  // left none.
  EXPECT_EQ(get("/ai/codex/auth/status").body, R"({"signedIn":false})");
}

TEST_F(CodexAuthRoutes, TheAttemptSignsInAfterPendingPollsAndTheStatusShowsIt) {
  user_code_reply(R"({"device_auth_id":"D","user_code":"U-1","interval":"5"})");
  // The first poll comes at once and the next ones after 5 s each, so two waits lead to the third
  // poll, which grants the code.
  poll_replies({404, 404, 200});
  exchange_reply(jwt_with_account("acct-42"));
  const std::string login = start_login();
  // This cannot race with the polling task: the first poll answers 404, and the attempt then stays
  // pending until the clock is advanced.
  EXPECT_EQ(auth_status().find("login")->find("status")->as_string(), "pending");
  for (int wait = 0; wait < 2; ++wait) {
    // The task must be asleep before time moves. An advance made earlier would be missed, and the
    // task would then wait for 5 s that never come.
    ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
    clock_.advance(5s);
  }
  json::Value status = wait_login_ended();
  EXPECT_EQ(json::to_text(status), R"({"signedIn":true,"accountId":"acct-42","login":{"loginId":")" + login +
                                       R"(","status":"succeeded","accountId":"acct-42"}})");
  EXPECT_EQ(polls_, 3u);
  const auto sent = service_.requests();
  ASSERT_EQ(sent.back().path, "/oauth/token");
  EXPECT_EQ(sent.back().header("Content-Type"), "application/x-www-form-urlencoded");
  // Values are form-encoded: the verifier `V/+` becomes `V%2F%2B`. A bare plus sign would be read
  // as a space by a form decoder.
  EXPECT_EQ(sent.back().body, "grant_type=authorization_code&code=AC&redirect_uri=" +
                                  runtime::form_urlencode(service_.url() + "/deviceauth/callback") +
                                  "&client_id=app_test&code_verifier=V%2F%2B");
}

TEST_F(CodexAuthRoutes, AnAttemptThatEndsWithoutTokensShowsItsError) {
  // `waits` lists the advances needed to end the attempt. With an interval of 400 s the third wait
  // is cut to 100 s, because 900 - 800 leaves no room for a full one. A 429 ends the attempt on
  // its first poll, so that row has no waits.
  const struct {
    std::string name;
    std::string interval;
    std::vector<int> polls;
    std::vector<std::chrono::seconds> waits;
    std::string error;  // {poll} stands for the poll URL
  } rows[] = {
      {"pending until the deadline, the poll after the last wait counting", "400", {404}, {400s, 400s, 100s},
       "device code authorization timed out after 900s"},
      {"a 429 poll", "5", {429}, {}, "{poll} returned 429 Too Many Requests: slow down"},
  };
  for (const auto& row : rows) {
    // Starts the row's list of statuses from its beginning; the previous row's attempt has ended
    // by now, so it adds no more polls.
    polls_ = 0;
    user_code_reply(R"({"device_auth_id":"D","user_code":"U-1","interval":")" + row.interval + "\"}");
    poll_replies(row.polls);
    const std::string login = start_login();
    for (auto wait : row.waits) {
      ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s)) << row.name;
      clock_.advance(wait);
    }
    json::Value status = wait_login_ended();
    std::string error = row.error;
    // The poll URL is known only once the service runs, so the table holds a mark of 6 characters
    // that is replaced here.
    if (auto at = error.find("{poll}"); at != std::string::npos)
      error.replace(at, 6, service_.url() + std::string(kPollPath));
    EXPECT_EQ(json::to_text(status), R"({"signedIn":false,"login":{"loginId":")" + login +
                                         R"(","status":"failed","error":")" + error + "\"}}")
        << row.name;
  }
  // The timed-out attempt polled at 0, 400, 800 and 900 s.
  EXPECT_EQ(service_.count("POST", "/oauth/token"), 0u);
}

TEST_F(CodexAuthRoutes, TheStatusShowsTheLatestOfTwoAttempts) {
  user_code_reply(R"({"device_auth_id":"D","user_code":"U-1","interval":5})");
  // With 404 polls and a clock that is never advanced, both attempts stay pending, so the status
  // has to choose between two live ones.
  poll_replies({404});
  const std::string first = start_login();
  const std::string second = start_login();
  EXPECT_NE(first, second);
  EXPECT_EQ(json::to_text(auth_status()),
            R"({"signedIn":false,"login":{"loginId":")" + second + R"(","status":"pending"}})");
}

// A second sign-in leaves the first one polling: a code entered for the
// first attempt afterwards still signs the user in, while the status keeps
// showing the latest attempt.
TEST_F(CodexAuthRoutes, AnEarlierPendingSignInGoesOnAndItsCodeStillSignsIn) {
  // Guards the three variables below, which the service's handlers and the test's own thread
  // share.
  std::mutex mutex;
  std::size_t codes = 0;
  bool first_entered = false;
  std::vector<std::string> polled;  // the device ids, in poll order
  service_.on("POST", std::string(kUserCodePath), [&](const FakeRequest&, FakeResponse& r) {
    std::lock_guard lock(mutex);
    // Each start gets its own device id, D1 then D2, so that a poll can be traced to its attempt.
    r.send(200, {{"Content-Type", "application/json"}},
           R"({"device_auth_id":"D)" + std::to_string(++codes) + R"(","user_code":"U","interval":5})");
  });
  service_.on("POST", std::string(kPollPath), [&](const FakeRequest& request, FakeResponse& r) {
    const std::string device = json::parse(request.body)->find("device_auth_id")->as_string();
    bool granted;
    {
      std::lock_guard lock(mutex);
      polled.push_back(device);
      // Only the first attempt is ever granted, and only after the test has set the flag; D2 gets
      // 404 throughout.
      granted = device == "D1" && first_entered;
    }
    if (!granted) return r.send(404, {{"Content-Type", "text/plain"}}, "pending");
    r.send(200, R"({"authorization_code":"AC","code_challenge":"CC","code_verifier":"V"})");
  });
  exchange_reply(jwt_with_account("acct-1"));
  // Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
  // recursive.
  const auto polls_of = [&](std::string_view device) {
    std::lock_guard lock(mutex);
    return std::ranges::count(polled, device);
  };

  start_login();
  // Once the first attempt sleeps, its first poll has been answered. The second start then adds a
  // second sleeper, which makes the counts of one poll each exact.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
  const std::string second = start_login();
  ASSERT_TRUE(clock_.wait_for_sleepers(2, 30s)) << "both attempts wait for their next poll";
  EXPECT_EQ(polls_of("D1"), 1);
  EXPECT_EQ(polls_of("D2"), 1);
  {
    // The flag must be set before the clock moves. If time moved first, D1's next poll could still
    // get 404 and the attempt would sleep again, with nothing to wake it.
    std::lock_guard lock(mutex);
    first_entered = true;
  }
  // One advance wakes both attempts: D1 is granted its code while D2 gets another 404.
  clock_.advance(5s);

  // The test polls the status itself, because the login shown is the second one and never ends
  // here. The limit uses the real clock, since the hand-driven one stands still.
  const auto guard = std::chrono::steady_clock::now() + 60s;
  json::Value status = auth_status();
  while (!status.find("signedIn")->as_bool() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(5ms);
    status = auth_status();
  }
  EXPECT_EQ(json::to_text(status), R"({"signedIn":true,"accountId":"acct-1","login":{"loginId":")" + second +
                                       R"(","status":"pending"}})");
  // The second attempt polls on; the first has ended.
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
  // D2 polled once at its start and once after the advance; the sleeper awaited above shows that
  // it has gone back to waiting.
  EXPECT_EQ(polls_of("D2"), 2);
  clock_.advance(5s);
  ASSERT_TRUE(clock_.wait_for_sleepers(1, 30s));
  EXPECT_EQ(polls_of("D2"), 3);
  // D1 stays at two polls, the pending one and the granted one, although the clock moved again:
  // its task stopped after signing in.
  EXPECT_EQ(polls_of("D1"), 2);
  EXPECT_EQ(service_.count("POST", "/oauth/token"), 1u);
}

TEST_F(CodexAuthRoutes, SignOutDeletesEveryStoredEntry) {
  // The access token is 2500 characters long, so the deletion is also tested with a large value in
  // the store.
  store_tokens(ai::CodexTokens{jwt_with_account("acct-1"), std::string(2500, 'a'), "refresh", "Bearer", 60, "s"});
  EXPECT_EQ(get("/ai/codex/auth/status").body, R"({"signedIn":true,"accountId":"acct-1"})");
  EXPECT_EQ(del("/ai/codex/auth/session").status, 204);
  // Compares the whole store with an empty map, so an entry left under any name fails the test.
  EXPECT_EQ(secrets_->entries(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(get("/ai/codex/auth/status").body, R"({"signedIn":false})");
  // Nothing stored: still a success.
  EXPECT_EQ(del("/ai/codex/auth/session").status, 204);
}

TEST_F(CodexAuthRoutes, CredentialStoreFailuresAnswer500) {
  // The status reads the credential store, and a failing read must be reported: answering
  // `signedIn: false` would hide the failure behind a normal signed-out state.
  secrets_->fail_on(runtime::MemorySecretStore::Operation::Get);
  auto status = get("/ai/codex/auth/status");
  EXPECT_EQ(status.status, 500);
  EXPECT_NE(status.body.find(R"("message":"secret storage failed: )"), std::string::npos)
      << status.body;
  // For sign-out the removal itself fails, and the answer must not be 204 while tokens may remain
  // stored.
  secrets_->fail_on(runtime::MemorySecretStore::Operation::Remove);
  auto out = del("/ai/codex/auth/session");
  EXPECT_EQ(out.status, 500);
  EXPECT_NE(out.body.find("secret storage failed: "), std::string::npos) << out.body;
}

// Abandoned sign-in starts: each client hangs up while the service drips
// its user code, and each call lets go of its connection and of the
// service's at once, so that other clients are served.
TEST_F(CodexAuthRoutes, AbandonedSignInStartsLetGoOfTheirConnections) {
  constexpr std::size_t kCalls = 8;
  // The counters are shared between the dripping handler and the test, which waits on them to
  // learn how far the calls have come.
  auto calls = std::make_shared<ServiceCalls>();
  service_.on("POST", std::string(kUserCodePath), dripping(calls));
  ASSERT_TRUE(send_and_hang_up(running_.server->port(),
                               "POST /api/v1/ai/codex/auth/device-code HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: 0\r\n\r\n",
                               *calls, kCalls));
  // The two waits cover both sides: the service sees its calls dropped, and the server closes the
  // connections of the clients that left.
  EXPECT_TRUE(calls->wait(&ServiceCalls::abandoned, kCalls));
  EXPECT_TRUE(wait_no_connections(*running_.server));
  EXPECT_EQ(meta_status(), 200);
  // A start given up before its code arrived records no attempt, so the status has no `login`
  // member.
  EXPECT_EQ(get("/ai/codex/auth/status").body, R"({"signedIn":false})");
}

// Sign-in starts waiting on the service hold at most their kind's places:
// one more is refused at once with 429 while the server answers the rest;
// once the waiting ones are gone, a new one goes through.
TEST_F(CodexAuthRoutes, SignInStartsPastTheirPlacesAreRefusedAtOnce) {
  auto calls = std::make_shared<ServiceCalls>();
  service_.on("POST", std::string(kUserCodePath), dripping(calls));
  {
    // The connections stay open as long as this vector lives; the end of the block closes them
    // all, which is what frees the places.
    std::vector<testing::RawConnection> waiting;
    for (std::size_t i = 0; i < waiting_limits::account_sign_ins; ++i) {
      waiting.emplace_back(running_.server->port());
      waiting.back().send("POST /api/v1/ai/codex/auth/device-code HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: 0\r\n\r\n");
    }
    // Every place must be taken before the extra start is sent. Without this wait it could get a
    // free place and hang on the dripping service instead of being refused.
    ASSERT_TRUE(calls->wait(&ServiceCalls::arrived, waiting_limits::account_sign_ins));
    EXPECT_EQ(post("/ai/codex/auth/device-code", "").pair(),
              std::pair(429, api_error(429, "too many sign-ins are waiting at once (8); try again when one has finished")));
    // The limit holds for sign-in starts alone, so another route must still answer while they
    // wait.
    EXPECT_EQ(meta_status(), 200);
  }  // the waiting clients hang up
  EXPECT_TRUE(calls->wait(&ServiceCalls::abandoned, waiting_limits::account_sign_ins));
  EXPECT_TRUE(wait_no_connections(*running_.server));
  // Replaces the dripping handler, so the next start can finish if it is given a place.
  user_code_reply(R"({"device_auth_id":"D","user_code":"U-1","interval":5})");
  EXPECT_NE(start_login(), "");
  // The count has not grown: the refused start never reached the service, and the last one was
  // answered by the new handler, which does not count.
  EXPECT_EQ(calls->arrived, waiting_limits::account_sign_ins);
}

// A service that drips its answer to a waiting client: every request of
// the account ends at its deadline with the reason.
class DeadlineCodexAuthRoutes : public CodexAuthRoutes {
 protected:
  // Shortens the request deadline and keeps the other settings. The test never advances the
  // hand-driven clock, so these 500 ms pass in real time.
  ai::CodexConfig config() override {
    ai::CodexConfig config = CodexAuthRoutes::config();
    config.exchange_timeout = 500ms;
    return config;
  }
};

TEST_F(DeadlineCodexAuthRoutes, AnAnswerThatDripsEndsAtTheDeadline) {
  auto calls = std::make_shared<ServiceCalls>();
  service_.on("POST", std::string(kUserCodePath), dripping(calls));
  auto started = post("/ai/codex/auth/device-code", "");
  EXPECT_EQ(started.status, 500);
  const std::string user_code_url = service_.url() + std::string(kUserCodePath);
  EXPECT_NE(started.body.find(R"("message":"middleware request failed: the request to `)" + user_code_url +
                              "` took too long"),
            std::string::npos)
      << started.body;
  // `calls` counts over the whole test: 1 here for the user code request, 2 at the end with the
  // poll. At the deadline the request is also dropped, not just reported.
  EXPECT_TRUE(calls->wait(&ServiceCalls::abandoned, 1));
  EXPECT_EQ(meta_status(), 200);

  // The polling task's requests have the same deadline.
  user_code_reply(R"({"device_auth_id":"D","user_code":"U-1","interval":5})");
  // The start now succeeds and only the poll drips, so the failure shows in the status of the
  // attempt instead of in the answer to the start.
  service_.on("POST", std::string(kPollPath), dripping(calls));
  const std::string login = start_login();
  json::Value status = wait_login_ended();
  EXPECT_EQ(json::to_text(status), R"({"signedIn":false,"login":{"loginId":")" + login +
                                       R"(","status":"failed","error":"middleware request failed: the request to `)" +
                                       service_.url() + std::string(kPollPath) + R"(` took too long"}})");
  EXPECT_TRUE(calls->wait(&ServiceCalls::abandoned, 2));
  EXPECT_EQ(meta_status(), 200);
}

// A failed attempt's error, as the status shows it, never holds the
// sign-in's code verifier or a token of the account, in any form the
// service may echo them in.
TEST_F(CodexAuthRoutes, AFailedAttemptsErrorMasksEverySecretInEveryForm) {
  const std::string access = long_jwt("acct-1", "signature-of-the-SENTINEL-token");
  // These tokens are stored before the attempts, so the masking has to cover the account's
  // existing tokens as well as the verifier of the running sign-in.
  store_tokens(ai::CodexTokens{std::nullopt, access, "rt-SENTINEL-0123456789", "Bearer", 60, std::nullopt});
  const std::string verifier = "verifier-SENTINEL-0123456789";
  // Takes the part between the first and the last dot. For `h.ppp.s` the dots are at 1 and 5, so 3
  // characters from index 2 give `ppp`.
  const std::string payload = access.substr(access.find('.') + 1, access.rfind('.') - access.find('.') - 1);
  const struct {
    std::string form;
    std::string echoed;
  } rows[] = {
      {"the verifier in hex", hex_of(verifier)},
      {"the verifier as character references", character_references_of(verifier)},
      {"the verifier percent-encoded twice", percent_encoded_twice(verifier)},
      {"the verifier as base64 of UTF-16", utf16_base64_of(verifier)},
      {"the access token's payload alone", payload},
      {"the access token's signature alone", access.substr(access.rfind('.') + 1)},
      {"the refresh token in hex", hex_of("rt-SENTINEL-0123456789")},
  };
  user_code_reply(R"({"device_auth_id":"D","user_code":"U-1","interval":5})");
  // The server learns the verifier only from this reply. As the first poll already grants the
  // code, no row needs to advance the clock.
  service_.on("POST", std::string(kPollPath), [&](const FakeRequest&, FakeResponse& r) {
    r.send(200, {{"Content-Type", "application/json"}},
           R"({"authorization_code":"AC-0123","code_challenge":"CC-0123","code_verifier":")" + verifier + "\"}");
  });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.form);
    // The handler refers to `row`, so the attempt must end within the same turn of the loop;
    // wait_login_ended sees to that.
    service_.on("POST", "/oauth/token", [&](const FakeRequest&, FakeResponse& r) {
      r.send(400, {{"Content-Type", "text/plain"}}, "invalid grant for " + row.echoed);
    });
    start_login();
    const std::string shown = json::to_text(wait_login_ended());
    // The words around the secret must survive: only the echoed part is replaced, so the user can
    // still read why the attempt failed.
    EXPECT_NE(shown.find(" returned 400 Bad Request: invalid grant for [REDACTED]"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(row.echoed), std::string::npos) << shown;
    // The marker word catches a secret left in plain text, which the search for the echoed form
    // misses when that form is an encoded one.
    EXPECT_EQ(shown.find("SENTINEL"), std::string::npos) << shown;
    EXPECT_EQ(meta_status(), 200);
  }
}

class UnconfiguredCodexRoutes : public CodexRoutesFixture {
 protected:
  // Removes just the client id; the service itself still runs, so the test can show that no
  // request reaches it.
  ai::CodexConfig config() override {
    ai::CodexConfig config = CodexRoutesFixture::config();
    config.client_id.clear();
    return config;
  }
};

// Nobody can be signed in without the settings: the status says so and
// sign-out has nothing to do, so a workspace opens without an error; only
// signing in and generating name the missing setting.
TEST_F(UnconfiguredCodexRoutes, StatusAndSignOutAnswerPlainlySignInAndGenerationNameTheMissingVariable) {
  // Generation is asked for a page that exists, so its error can only come from the missing
  // setting and not from the request.
  open_new("book");
  const core::PageId page = add_source_page(8, 8);
  const std::string message =
      "this build of Velumi has no sign-in service for image generation configured: the environment variable "
      "`VELUMI_CODEX_CLIENT_ID` is not set";
  EXPECT_EQ(get("/ai/codex/auth/status").pair(), std::pair(200, std::string(R"({"signedIn":false})")));
  EXPECT_EQ(del("/ai/codex/auth/session").status, 204);
  EXPECT_EQ(post("/ai/codex/auth/device-code", "").pair(), std::pair(500, api_error(500, message)));
  EXPECT_EQ(post("/ai/codex/images", R"({"pageId":")" + page.to_string() + R"(","prompt":"p"})").pair(),
            std::pair(500, api_error(500, message)));
  EXPECT_TRUE(service_.requests().empty());
  // The journal shows that status and sign-out did not even touch the credential store, and the
  // empty list below that the refused generation left no operation behind.
  EXPECT_TRUE(secrets_->journal().empty());
  EXPECT_EQ(get("/operations").body, R"({"operations":[]})");
}

}  // namespace
}  // namespace velumi::rpc::testing
