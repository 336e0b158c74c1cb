// The online translation path over HTTP: PUT "/llm/current" selects an
// OpenAI model whose service is a loopback fake, and a pipeline with the
// "llm" engine translates every text node of a page in one undoable step;
// a refusal of the service ends as a job warning that never shows the key;
// a page that waits on the service holds the model but not its state.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/tests/sync_test_support.h"
#include "core/tests/scene_fixtures.h"
#include "rpc/server/waiting_places.h"
#include "rpc/tests/dripping_service.h"
#include "rpc/tests/routes_project_fixture.h"
#include "rpc/tests/server_test_support.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::rpc {
namespace {

using core::testing::nid;
using rpc::testing::text_node;
using core::testing::pid;

constexpr std::string_view kKey = "sk-SENTINEL-31";

class ProviderRoutes : public testing::ProjectRoutesFixture {
 protected:
  void SetUp() override {
    ::setenv("VELUMI_OPENAI_ENDPOINT", fake_.url().c_str(), 1);
    running_ = testing::start_server({}, std::size_t{1} << 20);
    app::config::AppConfig config;
    config.data.path = scratch_.path();
    config.http.max_retries = 0;
    app::config::ProviderConfig openai;
    openai.id = "openai";
    openai.api_key = runtime::SecretText(kKey);
    config.providers.push_back(std::move(openai));
    app::config::ProviderConfig compatible;
    compatible.id = "openai-compatible";
    compatible.api_key = runtime::SecretText(kKey);
    compatible.base_url = fake_.url() + "/v1";
    config.providers.push_back(std::move(compatible));
    auto app = app::App::create(std::move(config), nullptr, true, running_.state->clone_bootstrap_handles(),
                                "0.0.0-test");
    ASSERT_TRUE(app) << app.error().to_string();
    (*app)->spawn_llm_event_forwarder();
    ASSERT_EQ(running_.state->publish_app(*app), nullptr);
  }
  void TearDown() override {
    ProjectRoutesFixture::TearDown();
    ::unsetenv("VELUMI_OPENAI_ENDPOINT");
  }

  // Runs one "llm" pipeline and returns the event stream up to its end.
  std::string run_pipeline() {
    return testing::events_while(
        running_, [&] { EXPECT_EQ(post("/pipelines", R"({"steps":["llm"],"targetLanguage":"fr"})").status, 200); },
        R"("event":"jobFinished")");
  }

  // Starts a translation of one page that waits on a provider that never
  // answers, holding the model; returns the job's operation id.
  std::string hold_the_model(const core::Page& page) {
    auto calls = std::make_shared<testing::ServiceCalls>();
    fake_.on("POST", "/v1/chat/completions", testing::dripping(calls));
    EXPECT_EQ(put("/llm/current", std::string(kGptMini)).status, 204);
    auto project = app().open_project(scratch_.path() / "p.vlmproj", "Held");
    EXPECT_TRUE(project) << project.error().to_string();
    EXPECT_TRUE(app().apply(core::Op::AddPage{.page = page, .at = 0}));
    auto started = post("/pipelines", R"({"steps":["llm"],"targetLanguage":"fr"})");
    EXPECT_EQ(started.status, 200) << started.body;
    const auto at = started.body.find(R"("operationId":")");
    EXPECT_NE(at, std::string::npos) << started.body;
    EXPECT_TRUE(calls->wait(&testing::ServiceCalls::arrived, 1));
    return at == std::string::npos ? std::string() : started.body.substr(at + 15, 36);
  }

  static constexpr std::string_view kGptMini =
      R"({"target":{"kind":"provider","modelId":"gpt-4o-mini","providerId":"openai"}})";

  velumi::testing::FakeHttpServer fake_;
};

TEST_F(ProviderRoutes, AnOpenAiTargetTranslatesEveryTextNodeInOneUndoStep) {
  fake_.on("POST", "/v1/chat/completions", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(200, {{"Content-Type", "application/json"}},
           R"({"choices":[{"message":{"role":"assistant","content":"[1]Bonjour\n[2]Ça va ?\n[3]Au revoir"}}]})");
  });
  auto selected = put("/llm/current", R"({"target":{"kind":"provider","modelId":"gpt-4o-mini","providerId":"openai"}})");
  ASSERT_EQ(selected.status, 204) << selected.body;
  EXPECT_EQ(get("/llm/current").body,
            R"({"status":"ready","target":{"kind":"provider","modelId":"gpt-4o-mini","providerId":"openai"},"error":null})");

  auto project = app().open_project(scratch_.path() / "p.vlmproj", "Online");
  ASSERT_TRUE(project) << project.error().to_string();
  core::Page page = core::testing::page_with(
      pid(1), {text_node(1, "こんにちは"), text_node(2, "元気?"), text_node(3, "さようなら")});
  ASSERT_TRUE(app().apply(core::Op::AddPage{.page = page, .at = 0}));

  const std::string finished = run_pipeline();
  EXPECT_NE(finished.find(R"(","status":"completed"})"), std::string::npos) << finished;
  EXPECT_EQ(finished.find("jobWarning"), std::string::npos) << finished;
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_NE(requests[0].body.find(R"("model":"gpt-4o-mini")"), std::string::npos);
  EXPECT_NE(requests[0].body.find(R"({"role":"user","content":"[1]こんにちは\n[2]元気?\n[3]さようなら"})"),
            std::string::npos)
      << requests[0].body;
  EXPECT_NE(requests[0].body.find("natural French that fits"), std::string::npos);

  const core::Scene translated = app().current_project()->scene();
  const core::Page* done = translated.page(pid(1));
  ASSERT_NE(done, nullptr);
  const std::string expected[] = {"Bonjour", "Ça va ?", "Au revoir"};
  for (std::uint8_t n : {1, 2, 3})
    EXPECT_EQ(std::get<core::TextData>(done->nodes.find(nid(n))->kind).translation, expected[n - 1]);

  EXPECT_EQ(post("/history/undo", "").status, 200);
  EXPECT_EQ(*app().current_project()->scene().page(pid(1)), page);

  // The service refuses the key: the job ends with a warning naming the failure, not the key.
  fake_.on("POST", "/v1/chat/completions", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(401, {{"Content-Type", "application/json"}}, R"({"error":"Incorrect API key provided: sk-SENTINEL-31"})");
  });
  const std::string refused = run_pipeline();
  const auto warning = refused.find(R"("event":"jobWarning")");
  ASSERT_NE(warning, std::string::npos) << refused;
  EXPECT_NE(refused.find("openai API request failed (401 Unauthorized)", warning), std::string::npos) << refused;
  EXPECT_EQ(refused.find(kKey), std::string::npos) << refused;
  EXPECT_EQ(*app().current_project()->scene().page(pid(1)), page);
}

// The forms a service can echo the key in, as they stand in its reply body.
struct EchoedKey {
  const char* form;
  std::string text;
};
std::vector<EchoedKey> echoed_keys() {
  return {
      {"as sent", std::string(kKey)},
      {"lower-cased", "sk-sentinel-31"},
      {"percent-encoded", "sk%2DSENTINEL%2D31"},
      {"JSON-escaped", "\\u0073\\u006b-SENTINEL-31"},
      {"split by a line break", "sk-SENT\\nINEL-31"},
      {"base64", "c2stU0VOVElORUwtMzE="},
      {"base64 in a Basic credential", "Basic dTpzay1TRU5USU5FTC0zMQ=="},
      {"hex", "736b2d53454e54494e454c2d3331"},
      {"character references", "&#x73;&#107;&#x2d;&#x53;&#x45;&#x4e;&#x54;&#x49;&#x4e;&#x45;&#x4c;&#x2d;&#x33;&#x31;"},
      {"percent-encoded twice", "sk%252DSENTINEL%252D31"},
      {"base64 of its UTF-16 text", "cwBrAC0AUwBFAE4AVABJAE4ARQBMAC0AMwAxAA=="},
  };
}

// No trace of the key: not the echoed text, not the key in any letter case.
void expect_no_key(const std::string& text, const EchoedKey& echoed) {
  std::string lowered = text;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(text.find(echoed.text), std::string::npos) << text;
  EXPECT_EQ(lowered.find("sk-sentinel-31"), std::string::npos) << text;
  EXPECT_EQ(lowered.find("sentinel"), std::string::npos) << text;
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
}

TEST_F(ProviderRoutes, AnEchoedKeyIsRedactedInEveryForm) {
  auto selected = put("/llm/current", R"({"target":{"kind":"provider","modelId":"gpt-4o-mini","providerId":"openai"}})");
  ASSERT_EQ(selected.status, 204) << selected.body;
  auto project = app().open_project(scratch_.path() / "p.vlmproj", "Echo");
  ASSERT_TRUE(project) << project.error().to_string();
  ASSERT_TRUE(app().apply(core::Op::AddPage{.page = core::testing::page_with(pid(1), {text_node(1, "こんにちは")}), .at = 0}));

  for (const EchoedKey& echoed : echoed_keys()) {
    SCOPED_TRACE(echoed.form);
    const std::string body = R"({"error":{"message":"Incorrect API key provided: )" + echoed.text + R"("}})";
    for (const char* path : {"/v1/chat/completions", "/v1/models"}) {
      fake_.on("", path, [body](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
        r.send(401, {{"Content-Type", "application/json"}}, body);
      });
    }
    // The catalogue's discovery error.
    auto catalog = json::parse(get("/llm/catalog").body);
    ASSERT_TRUE(catalog);
    const json::Value& compatible = catalog->find("providers")->as_array().at(7);
    ASSERT_EQ(compatible.find("status")->as_string(), "discovery_failed");
    const std::string error = compatible.find("error")->as_string();
    EXPECT_TRUE(error.starts_with("openai-compatible API request failed (401 Unauthorized): ")) << error;
    expect_no_key(error, echoed);

    // A translation step's warning on the event stream.
    const std::string refused = run_pipeline();
    ASSERT_NE(refused.find(R"("event":"jobWarning")"), std::string::npos) << refused;
    expect_no_key(refused, echoed);
    EXPECT_EQ(meta_status(), 200);
  }
}

// A page of another site can make the browser send plain GETs as well: the
// API refuses every request a browser marks as coming from one before any
// route runs, so no such page holds the catalogue's places or makes the
// server call the provider with the stored key. The interface's files stay
// readable, and the interface's own requests, a typed address and clients
// that send neither mark (scripts, agents) are served.
TEST_F(ProviderRoutes, PagesOfOtherSitesReachNoRouteAndNeverMakeTheServerSendTheKey) {
  fake_.on("GET", "/v1/models", [](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
    r.send(200, {{"Content-Type", "application/json"}}, R"({"data":[{"id":"m1"}]})");
  });
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(running_.server->port());
  const std::vector<Case> foreign = {
      {"a cross-site page", "/api/v1/llm/catalog", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"a same-site page", "/api/v1/llm/catalog", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"another origin", "/api/v1/llm/catalog", {{"Origin", "http://evil.example"}}, 403},
      {"an opaque origin", "/api/v1/llm/catalog", {{"Origin", "null"}}, 403},
      {"the event stream", "/api/v1/events", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"the meta route", "/api/v1/meta", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, 403},
      {"the interface", "/", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, 200},
  };
  for (const Case& c : foreign) {
    auto reply = running_.client().Get(c.path, c.headers);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(reply->body, R"({"status":403,"message":"cross-origin request refused"})") << c.name;
    }
  }
  EXPECT_TRUE(fake_.requests().empty()) << fake_.requests().size() << " requests reached the provider";

  const std::vector<Case> served = {
      {"the interface's own request", "/api/v1/llm/catalog", {{"Sec-Fetch-Site", "same-origin"}, {"Origin", own}}, 200},
      {"a typed address", "/api/v1/llm/catalog", {{"Sec-Fetch-Site", "none"}}, 200},
      {"a script", "/api/v1/llm/catalog", {}, 200},
  };
  for (const Case& c : served) {
    auto reply = running_.client().Get(c.path, c.headers);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name << ": " << reply->body;
  }
  const auto requests = fake_.requests();
  EXPECT_EQ(requests.size(), served.size());
  for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kKey));
}

// A page held by a provider that does not answer holds the model: the state
// still answers at once, changes wait on places of their own (refused with
// 429 past them, so they never fill the server's connections), and the
// job's Stop lets them through.
TEST_F(ProviderRoutes, WhileAPageIsTranslatedTheStateAnswersAndChangesWaitOnTheirOwnPlaces) {
  const std::string openai(kGptMini);
  const std::string ready =
      R"({"status":"ready","target":{"kind":"provider","modelId":"gpt-4o-mini","providerId":"openai"},"error":null})";
  const core::Page page = core::testing::page_with(pid(1), {text_node(1, "こんにちは")});
  const std::string id = hold_the_model(page);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(get("/llm/current").pair(), std::pair(200, ready));

  const auto send = [this, openai](std::string method) {
    httplib::Client client("127.0.0.1", running_.server->port());
    client.set_read_timeout(120, 0);
    auto reply = method == "PUT" ? client.Put("/api/v1/llm/current", openai, "application/json")
                                 : client.Delete("/api/v1/llm/current");
    return reply ? std::optional<httplib::Response>(*reply) : std::nullopt;
  };
  // Both changes share the places; each waits for the page.
  std::vector<std::future<std::optional<httplib::Response>>> waiting;
  for (std::size_t n = 1; n <= waiting_limits::llm_changes; ++n) {
    waiting.push_back(std::async(std::launch::async, send, n % 2 ? "PUT" : "DELETE"));
    ASSERT_TRUE(sync::testing::eventually([&] { return app().llm()->changes_waiting() == n; }));
  }
  for (const char* method : {"PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    auto refused = send(method);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
    EXPECT_EQ(refused->body,
              R"({"status":429,"message":"too many language-model changes are waiting at once (4); try again when one has finished"})");
  }
  EXPECT_EQ(get("/llm/current").pair(), std::pair(200, ready));
  EXPECT_EQ(get("/meta").status, 200);

  const std::string finished = testing::events_while(
      running_, [&] { EXPECT_EQ(del("/operations/" + id).status, 204); }, R"("event":"jobFinished")");
  EXPECT_NE(finished.find(R"(","status":"cancelled")"), std::string::npos) << finished;
  for (auto& change : waiting) {
    auto reply = change.get();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204) << reply->body;
  }
  EXPECT_EQ(app().llm()->changes_waiting(), 0u);
  EXPECT_EQ(*app().current_project()->scene().page(pid(1)), page);
  EXPECT_EQ(del("/llm/current").status, 204);
  EXPECT_EQ(get("/llm/current").body, R"({"status":"empty","target":null,"error":null})");
}

// A change whose client leaves while it waits for the page gives its place
// back at once and is not made, however the client left; a request
// pipelined behind a change is no client leaving. The user's own change
// then waits as any does, and after the Stop it is the one that counts.
TEST_F(ProviderRoutes, AChangeWhoseClientHasGoneGivesBackItsPlaceAndIsNotMade) {
  const core::Page page = core::testing::page_with(pid(1), {text_node(1, "こんにちは")});
  const std::string id = hold_the_model(page);
  ASSERT_FALSE(HasFailure());
  // The fixture's own connections have gone: the count below is the changes'.
  ASSERT_TRUE(sync::testing::eventually([&] { return running_.server->open_connections() == 0; }));

  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string state_read = "GET /api/v1/llm/current HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  struct Leaving {
    const char* how;
    std::function<void(testing::RawConnection&)> leave;
  };
  const Leaving leavings[] = {
      {"closes", [](testing::RawConnection& c) { c.close(); }},
      {"resets", [](testing::RawConnection& c) { c.reset(); }},
      {"closes after pipelining a request", [&](testing::RawConnection& c) {
         c.send(state_read);
         c.close();
       }},
      // Last: it still reads its reply below.
      {"half-closes", [](testing::RawConnection& c) { c.half_close(); }},
  };
  static_assert(std::size(leavings) == waiting_limits::llm_changes);
  std::vector<testing::RawConnection> clients;
  for (const Leaving& leaving : leavings) {
    SCOPED_TRACE(leaving.how);
    clients.emplace_back(running_.server->port());
    clients.back().send("DELETE /api/v1/llm/current HTTP/1.1\r\n" + host + "\r\n");
    ASSERT_TRUE(sync::testing::eventually([&] { return app().llm()->changes_waiting() == clients.size(); }));
  }
  for (std::size_t n = 0; n < clients.size(); ++n) leavings[n].leave(clients[n]);
  // Each change left the slot's queue and its handler ended, so its place is back.
  EXPECT_TRUE(sync::testing::eventually([&] {
    return app().llm()->changes_waiting() == 0 && running_.server->open_connections() == 0;
  })) << app().llm()->changes_waiting() << " changes wait, " << running_.server->open_connections()
      << " connections open";
  const std::string told = clients.back().read_until_closed();
  EXPECT_TRUE(told.starts_with("HTTP/1.1 503")) << told;
  EXPECT_NE(told.find(R"({"status":503,"message":"the client closed the connection while the change waited for the )"
                      R"(language model; nothing was changed"})"),
            std::string::npos)
      << told;

  // The user's change, with a read of the state pipelined behind it.
  const std::string chosen = R"({"target":{"kind":"provider","modelId":"gpt-4.1","providerId":"openai"}})";
  testing::RawConnection user(running_.server->port());
  user.send("PUT /api/v1/llm/current HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
            std::to_string(chosen.size()) + "\r\n\r\n" + chosen + state_read);
  EXPECT_TRUE(sync::testing::eventually([&] { return app().llm()->changes_waiting() == 1; }))
      << user.read_available();

  const std::string events = testing::events_until(
      running_, [&] { EXPECT_EQ(del("/operations/" + id).status, 204); },
      [](const std::string& stream) {
        return stream.find(R"("event":"jobFinished")") != std::string::npos &&
               (stream.find(R"("event":"llmLoaded")") != std::string::npos ||
                stream.find(R"("event":"llmUnloaded")") != std::string::npos);
      });
  EXPECT_EQ(events.find(R"("event":"llmUnloaded")"), std::string::npos) << events;
  const std::string chosen_state =
      R"({"status":"ready","target":{"kind":"provider","modelId":"gpt-4.1","providerId":"openai"},"error":null})";
  const std::string replies = user.read_until_closed();
  EXPECT_TRUE(replies.starts_with("HTTP/1.1 204")) << replies;
  EXPECT_TRUE(replies.ends_with(chosen_state)) << replies;
  EXPECT_EQ(get("/llm/current").body, chosen_state);
  EXPECT_EQ(*app().current_project()->scene().page(pid(1)), page);
}

// A reply is outside input: too large for one page, or one block's text too
// large, ends the step with an error and stores nothing.
TEST_F(ProviderRoutes, OversizedTranslationsFailTheStep) {
  auto selected = put("/llm/current", R"({"target":{"kind":"provider","modelId":"gpt-4o-mini","providerId":"openai"}})");
  ASSERT_EQ(selected.status, 204) << selected.body;
  auto project = app().open_project(scratch_.path() / "p.vlmproj", "Big");
  ASSERT_TRUE(project) << project.error().to_string();
  const core::Page page = core::testing::page_with(pid(1), {text_node(1, "一"), text_node(2, "二")});
  ASSERT_TRUE(app().apply(core::Op::AddPage{.page = page, .at = 0}));
  struct Case {
    const char* what;
    std::string content;
    std::string warning;
  } cases[] = {
      {"a page reply over 1 MiB", "[1]a\\n[2]" + std::string((1 << 20) + 1, 'b'),
       "the translation reply is 1048585 bytes long, more than the 1048576 bytes allowed for one page"},
      {"a block over 64 KiB", "[1]" + std::string((64 << 10) + 1, 'a') + "\\n[2]b",
       "the translation of block 1 is 65537 bytes long, more than the 65536 bytes allowed for one block"},
      {"a reply over 4 MiB", std::string(5 << 20, 'c'), "the reply is larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = R"({"choices":[{"message":{"role":"assistant","content":")" + c.content + R"("}}]})";
    fake_.on("POST", "/v1/chat/completions", [body](const velumi::testing::FakeRequest&, velumi::testing::FakeResponse& r) {
      r.send(200, {{"Content-Type", "application/json"}}, body);
    });
    const std::string events = run_pipeline();
    const auto warning = events.find(R"("event":"jobWarning")");
    ASSERT_NE(warning, std::string::npos) << events.substr(0, 2000);
    EXPECT_NE(events.find(c.warning, warning), std::string::npos) << events.substr(warning, 2000);
    EXPECT_EQ(*app().current_project()->scene().page(pid(1)), page) << "nothing is stored";
  }
}

}  // namespace
}  // namespace velumi::rpc
