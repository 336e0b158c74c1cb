// The server against a real loopback connection: readiness guard, fallback,
// error replies, body limit (chunked bodies too), no compression, port choice.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/app.h"
#include "base/tests/loopback_port.h"
#include "rpc/server/api_error.h"
#include "rpc/server/request_origin.h"
#include "rpc/tests/server_test_support.h"
#include "rpc/wire/body_reading.h"

namespace velumi::rpc {
namespace {

using testing::raw_exchange;
using testing::start_server;

// An application route echoing its body, and a pre-bootstrap one.
std::vector<Route> echo_routes() {
  // Used by both /test/echo and /test/open, which differ only in their route group. A difference
  // in their answers therefore comes from the readiness guard and not from the handler.
  auto echo = [](const RouteRequest& in, HttpResponse& res) { res.set_content(in.body, "text/plain"); };
  auto fails = [](const RouteRequest&, HttpResponse& res) {
    // The texts hold a double quote, a backslash and a line break, the characters that would spoil
    // the JSON reply if they were copied unescaped.
    ApiError::internal(Error("failed to open project `a\"b`").caused_by(Error("disk\\full\nnow"))).reply(res);
  };
  // Requests reach these paths under /api/v1. The two application routes answer 503 until an
  // application is published; the two prebootstrap ones work from the start.
  return {Route{"POST", "/test/echo", "echo", echo, RouteGroup::application},
          Route{"GET", "/test/items/{id}", "item",
                [](const RouteRequest& in, HttpResponse& res) { res.set_content(in.params.at("id"), "text/plain"); },
                RouteGroup::application},
          Route{"POST", "/test/open", "open_echo", echo, RouteGroup::prebootstrap},
          Route{"GET", "/test/fails", "fails", fails, RouteGroup::prebootstrap}};
}

// One server goes through both states. Requests are made before and after the publishing, with the
// same client, so the change must take effect without a restart.
TEST(ServerGuard, ApplicationRoutesAnswer503UntilPublishedWithoutReadingTheBody) {
  // The body's waits outlast the test's patience: a guard that read the body
  // first would send nothing before the test gives up.
  ConnectionLimits patient;
  patient.io_timeout = std::chrono::minutes(10);
  patient.body_deadline = std::chrono::minutes(10);
  patient.body_rate_grace = std::chrono::minutes(10);
  // The 64 is the body limit in bytes. The body announced below is far above it, yet 503 and not
  // 413 is expected, so the guard must also come before the length is judged.
  auto running = start_server(echo_routes(), 64, patient);
  auto client = running.client();

  auto refused = client.Post("/api/v1/test/echo", "hello", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(refused->body, R"({"status":503,"message":"app is still bootstrapping"})");

  // A body announced as 1 GB that never comes: the answer does not wait for it.
  std::string reply = raw_exchange(running.server->port(),
                                   "POST /api/v1/test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n{",
                                   "bootstrapping\"}", std::chrono::minutes(1));
  // The exchange gives up after one minute while the server would wait ten for the body, so a
  // reply that is here at all was sent without it.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
  EXPECT_NE(reply.find(R"({"status":503,"message":"app is still bootstrapping"})"), std::string::npos);

  // Pre-bootstrap routes work meanwhile.
  auto open = client.Post("/api/v1/test/open", "hello", "text/plain");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 200);
  EXPECT_EQ(open->body, "hello");

  // The guard covers the server's own application routes as well, not just those the test passes
  // in.
  auto meta_early = client.Get("/api/v1/meta");
  ASSERT_TRUE(meta_early);
  EXPECT_EQ(meta_early->status, 503);

  // From here on the same requests must succeed; 503 was a passing state and nothing about it may
  // stick.
  testing::publish_default_app(*running.state);
  auto meta = client.Get("/api/v1/meta");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, 200);
  EXPECT_EQ(meta->body, R"({"version":"0.0.0-test","mlDevice":"auto"})");
  auto passed = client.Post("/api/v1/test/echo", "hello", "text/plain");
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status, 200);
  EXPECT_EQ(passed->body, "hello");
  // The last path segment, 42, must arrive in the handler as the parameter `id`, which it sends
  // back.
  auto item = client.Get("/api/v1/test/items/42");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->body, "42");
}

TEST(ServerFallback, ServesThePlaceholderPageAndPlainTextRefusals) {
  auto running = start_server(echo_routes());
  auto client = running.client();
  struct Case {
    std::string method, path;
    int status;
    std::string body_start;
  };
  // Extra slashes and a query still lead to the index page. An empty {id} matches no route and
  // gives 404, while a known path with the wrong method gives 405.
  const Case cases[] = {
      {"GET", "/", 200, "<!doctype html>"},
      {"GET", "///", 200, "<!doctype html>"},
      {"GET", "/?tab=1", 200, "<!doctype html>"},
      {"GET", "/index.html", 200, "<!doctype html>"},
      {"GET", "/assets/app.js", 404, "not found"},
      {"GET", "/api/v1/no-such-route", 404, "not found"},
      {"GET", "/api/v1/test/items/", 404, "not found"},
      {"POST", "/", 405, "method not allowed"},
      {"DELETE", "/api/v1/test/echo", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Offers compression on purpose: without this field the missing Content-Encoding below would
    // prove nothing.
    httplib::Headers headers{{"Accept-Encoding", "gzip, deflate, br"}};
    // The interface's files are readable from another site's page (the API
    // is not: see ServerOrigin).
    if (c.method == "GET" && !c.path.starts_with("/api/")) headers.emplace("Origin", "http://evil.example");
    // Whatever is neither GET nor POST is sent as DELETE, so a row with a further method needs a
    // branch of its own here.
    auto reply = c.method == "GET"    ? client.Get(c.path.c_str(), headers)
                 : c.method == "POST" ? client.Post(c.path.c_str(), headers, "x", "text/plain")
                                      : client.Delete(c.path.c_str(), headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(reply->body.starts_with(c.body_start)) << reply->body;
    // These three absences are checked on the refusals as well as on the pages.
    EXPECT_FALSE(reply->has_header("Content-Encoding"));
    EXPECT_FALSE(reply->has_header("Cache-Control"));
    EXPECT_FALSE(reply->has_header("Access-Control-Allow-Origin"));
    if (c.status != 200) EXPECT_EQ(reply->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    else EXPECT_EQ(reply->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
  // HEAD is not GET.
  std::string head = raw_exchange(running.server->port(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 405")) << head;
}

TEST(ServerErrors, ApiErrorRepliesAreJsonWithTheWholeChain) {
  // Nested causes are flattened from the outermost inwards and joined with a colon and a blank.
  EXPECT_EQ(ApiError::internal(Error("a").caused_by(Error("b").caused_by(Error("c")))).message, "a: b: c");
  // The extra parentheses are needed: the preprocessor does not see braces as grouping and would
  // split the macro's arguments at the comma inside them.
  EXPECT_EQ((ApiError{404, "page not found"}.to_json()), R"({"status":404,"message":"page not found"})");
  EXPECT_EQ(ApiError::bad_request("no project open").status, 400);

  auto running = start_server(echo_routes());
  auto reply = running.client().Get("/api/v1/test/fails");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->get_header_value("Content-Type"), "application/json");
  // A raw literal, so each backslash is a byte of the reply: the quote, the backslash and the line
  // break of the route's error must all come back in escaped form.
  EXPECT_EQ(reply->body, R"({"status":500,"message":"failed to open project `a\"b`: disk\\full\nnow"})");
}

// The limit is inclusive. With 64 bytes, a declared body of 64 passes and one of 65 is refused;
// the chunked bodies come in steps of ten, so 60 passes and 70 does not.
TEST(ServerBodies, TheLimitHoldsForDeclaredAndChunkedBodies) {
  auto running = start_server(echo_routes(), /*body_limit=*/64);
  auto client = running.client();
  // Taken from the function in the wire code and not spelled out, so both ways of sending a body
  // are held to one text.
  const std::string too_large = wire::body_too_large().text;

  auto exact = client.Post("/api/v1/test/open", std::string(64, 'a'), "text/plain");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body.size(), 64u);

  auto declared = client.Post("/api/v1/test/open", std::string(65, 'a'), "text/plain");
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(declared->body, too_large);

  // Chunked: no length is declared, the limit must hold while reading.
  auto chunks_of = [](int count) {
    // The count is captured by value because the returned provider runs after this call has ended.
    // One call writes all the chunks and then marks the end, and nothing tells the server the
    // total beforehand.
    return [count](std::size_t, httplib::DataSink& sink) {
      for (int i = 0; i < count; ++i) sink.write("0123456789", 10);
      sink.done();
      return true;
    };
  };
  auto small = client.Post("/api/v1/test/open", chunks_of(6), "text/plain");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body.size(), 60u);

  auto chunked = client.Post("/api/v1/test/open", chunks_of(7), "text/plain");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 413);
  EXPECT_EQ(chunked->body, too_large);

  // Neither Content-Length nor Transfer-Encoding: an empty body (HTTP/1.1),
  // answered at once with the connection kept for the next request.
  const std::string bare = "POST /api/v1/test/open HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n";
  // Neither request asks for a close, so the exchange needs a text to stop at. The marker is a
  // status line straight after an empty line, which appears only if the first reply has no body
  // and the second request was answered on the same connection.
  const std::string two = raw_exchange(running.server->port(), bare + bare, "\r\n\r\nHTTP/1.1 200");
  EXPECT_TRUE(two.starts_with("HTTP/1.1 200 OK\r\n")) << two;
  EXPECT_NE(two.find("Content-Length: 0\r\n"), std::string::npos) << two;
  EXPECT_NE(two.find("\r\n\r\nHTTP/1.1 200"), std::string::npos) << two;
}

// Long text is cut to at most 8192 bytes, and never inside a character, before an ellipsis is
// added. Text of exactly 8192 bytes is kept as it is.
TEST(ServerErrors, RepliesQuotingLongInputStayBounded) {
  struct Row {
    std::string text;
    std::size_t kept;  // bytes of the text before the ellipsis; all of it when equal to its size
  };
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  std::string euros;
  for (int i = 0; i < 4000; ++i) euros += euro;
  // The euro row has 4000 × 3 = 12000 bytes. 8192 is not a multiple of 3, so the cut falls back to
  // 2730 whole characters, 8190 bytes. A line break takes two bytes once escaped in JSON, so 8192
  // of them make about 16 KB, still within the bound checked below.
  const Row rows[] = {
      {std::string(8192, 'a'), 8192},
      {std::string(10 << 20, 'a'), 8192},
      {euros, 8190},  // cut before the character that would be split
      {std::string(20000, '\n'), 8192},
  };
  for (const auto& row : rows) {
    HttpResponse res;
    ApiError{404, row.text}.reply(res);
    // The JSON reply is checked for size only; the exact place of the cut is checked on the plain
    // one, where no escaping changes the bytes.
    EXPECT_LE(res.body.size(), 64u * 1024);
    HttpResponse plain;
    reply_text(plain, 400, row.text);
    EXPECT_LE(plain.body.size(), 64u * 1024);
    if (row.kept == row.text.size()) {
      EXPECT_EQ(plain.body, row.text);
    } else {
      // The three bytes are the ellipsis in UTF-8. They come on top of the kept text, so a cut
      // reply can reach 8195 bytes.
      EXPECT_EQ(plain.body, row.text.substr(0, row.kept) + "\xE2\x80\xA6");
    }
  }
}

TEST(ServerOrigin, RefusesForeignHostsCrossOriginWritesAndEveryCrossOriginApiRequest) {
  struct HostRow {
    std::optional<std::string_view> host;
    std::string_view bound;
    bool allowed;
  };
  const HostRow hosts[] = {
      {"127.0.0.1:4000", "127.0.0.1", true},  {"localhost:4000", "127.0.0.1", true},
      {"LOCALHOST", "127.0.0.1", true},       {"[::1]:4000", "127.0.0.1", true},
      {std::nullopt, "127.0.0.1", true},      {"evil.example:4000", "127.0.0.1", false},
      {"127.0.0.1.evil.example", "127.0.0.1", false}, {"evil.example", "0.0.0.0", true},
  };
  for (const auto& row : hosts) EXPECT_EQ(host_allowed(row.host, row.bound), row.allowed) << row.host.value_or("-");

  struct OriginRow {
    std::optional<std::string_view> origin, site, host;
    bool cross;
  };
  const OriginRow origins[] = {
      {std::nullopt, std::nullopt, "127.0.0.1:4000", false},
      {"http://127.0.0.1:4000", "same-origin", "127.0.0.1:4000", false},
      {"http://127.0.0.1:4000", std::nullopt, "127.0.0.1:4000", false},
      {std::nullopt, "none", "127.0.0.1:4000", false},
      {"http://evil.example", std::nullopt, "127.0.0.1:4000", true},
      {"http://localhost:4000", std::nullopt, "127.0.0.1:4000", true},
      {"null", std::nullopt, "127.0.0.1:4000", true},
      {std::nullopt, "cross-site", "127.0.0.1:4000", true},
      {std::nullopt, "same-site", "127.0.0.1:4000", true},
  };
  for (const auto& row : origins)
    EXPECT_EQ(cross_origin_request(row.origin, row.site, row.host), row.cross) << row.origin.value_or("-");

  auto running = start_server(echo_routes());
  auto client = running.client();
  // The host check covers the interface's files too, unlike the origin check, which lets the same
  // path be read further down.
  auto rebound = client.Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  auto foreign = client.Post("/api/v1/test/open", {{"Origin", "http://evil.example"}}, "x", "text/plain");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, R"({"status":403,"message":"cross-origin request refused"})");
  // The origin has to carry the port the server really got, or it would count as foreign.
  auto own = client.Post("/api/v1/test/open",
                         {{"Origin", "http://127.0.0.1:" + std::to_string(running.server->port())}}, "x", "text/plain");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  // A read of the API too; the interface's files stay readable.
  auto read = client.Get("/api/v1/test/items/42", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 403);
  auto page = client.Get("/", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST(ServerBinding, TakenPortsAreSkippedOnlyWithoutAnExplicitPort) {
  std::uint16_t taken = 0;
  // The call fills in `taken` and returns a listening socket. It stays open until the end of the
  // test, since both binds below need the port to be in use.
  int fd = listen_on_free_port(taken);
  auto state = RpcState::create(nullptr);

  ServerOptions fallback;
  // `first_port` is only where the search starts, so a taken port leads on to a higher one.
  // `port`, set further down, asks for that very port and leaves no room to move.
  fallback.first_port = taken;
  auto moved = HttpServer::bind(fallback, state, Router{}, nullptr);
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_GT((*moved)->port(), taken);

  ServerOptions exact;
  exact.port = taken;
  auto refused = HttpServer::bind(exact, state, Router{}, nullptr);
  ASSERT_FALSE(refused);
  // The system's own wording is looked up at run time and not written out, so the check holds
  // whatever text the platform gives this error.
  EXPECT_NE(refused.error().to_string().find(std::strerror(EADDRINUSE)), std::string::npos)
      << refused.error().to_string();
  ::close(fd);
}

}  // namespace
}  // namespace velumi::rpc
