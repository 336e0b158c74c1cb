// What HTTP asks of the server beyond framing, on real connections: HEAD of
// every GET route, 405 with the methods a path serves, the Host field,
// targets in absolute form or of no form served, origins sent twice, and
// handlers that throw whatever they throw.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rpc/tests/routes_page_fixture.h"
#include "rpc/tests/server_test_support.h"

namespace velumi::rpc {
namespace {

using testing::PilImages;
using testing::RawConnection;
using testing::raw_exchange;
using testing::start_server;

// The status line and header fields of a reply, with the empty line.
std::string whole_head_of(const std::string& reply) {
  // A reply without an empty line comes back whole, so a failed check prints what did arrive. The
  // added 4 keeps the empty line itself, which lets a caller compare a reply with its own head to
  // show that nothing follows it.
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? reply : reply.substr(0, end + 4);
}

// `more` takes complete field lines, each ending in CRLF; the empty line that ends the head is
// added here. The default asks the server to close, which gives a reader waiting for the end
// something to stop at. Passing an empty string leaves the connection open for another request.
std::string semantics_request(std::string_view method, std::string_view path,
                              std::string_view more = "Connection: close\r\n") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(more) +
         "\r\n";
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class ServerHead : public testing::PageRoutesTest {};

// The GET's own head is the expected value for HEAD, so no header list is kept here. The two heads
// are compared byte for byte: a field whose value differs from one reply to the next would fail a
// row even with both replies right.
TEST_F(ServerHead, HeadOfEveryGetRouteAnswersItsHeadWithoutTheBody) {
  open_project_with_page();
  // Relies on the fixture's first page having an image as its first node; with another kind of
  // node `std::get` throws. The first row then expects that blob to be as long as red.png.
  const std::string blob =
      std::get<core::ImageData>(project()->scene().pages.value_at(0).nodes.value_at(0).kind).blob.str();
  const std::uint16_t port = running_.server->port();
  struct Row {
    std::string name;
    std::string path;
    std::string status_line;
    std::string framing;  // the field that says how long the GET body is
  };
  // Only the blob's row pins a length. The other rows stop after the field's name, or name the
  // chunked coding, and the search below accepts whatever length follows.
  const std::vector<Row> rows = {
      {"a blob, written from its file", "/api/v1/blobs/" + blob, "HTTP/1.1 200 OK",
       "Content-Length: " + std::to_string(PilImages::get().bytes("red.png").size())},
      {"the scene, from a shared buffer", "/api/v1/scene.bin", "HTTP/1.1 200 OK", "Content-Length: "},
      {"the scene as JSON", "/api/v1/scene.json", "HTTP/1.1 200 OK", "Content-Length: "},
      {"a record", "/api/v1/meta", "HTTP/1.1 200 OK", "Content-Length: "},
      {"the event stream", "/api/v1/events", "HTTP/1.1 200 OK", "Transfer-Encoding: chunked"},
      {"a blob that is not there", "/api/v1/blobs/" + std::string(64, '0'), "HTTP/1.1 404 Not Found",
       "Content-Length: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Reading stops at the empty line because the event stream's row must not wait for its body to
    // end. Body bytes that came along in the same read are cut off by `whole_head_of`.
    const std::string get = whole_head_of(raw_exchange(port, semantics_request("GET", row.path), "\r\n\r\n"));
    // An ASSERT, since this head is what the HEAD reply is measured against: with a wrong GET the
    // comparison below would mean nothing.
    ASSERT_TRUE(get.starts_with(row.status_line + "\r\n")) << get;
    // The CRLF in front ties the match to the start of a field line, so a longer field name that
    // merely ends the same way does not count.
    EXPECT_NE(get.find("\r\n" + row.framing), std::string::npos) << get;
    // The same head, and not a byte after it.
    RawConnection connection(port);
    // HEAD goes out on a connection of its own and is read up to the close, not up to the empty
    // line. Stray body bytes would therefore be in the reply and break the equality.
    connection.send(semantics_request("HEAD", row.path));
    EXPECT_EQ(connection.read_until_closed(), get);
  }

  // Nothing of the body follows: the next request on the connection is
  // answered right after the head.
  RawConnection connection(port);
  // Both requests leave in one send. The first has no Connection field and so keeps the connection
  // open; the second asks for the close that ends `read_until_closed`.
  connection.send(semantics_request("HEAD", "/api/v1/blobs/" + blob, "") + semantics_request("GET", "/api/v1/meta"));
  const std::string both = connection.read_until_closed();
  // Splits the two replies at the first empty line. Had the server written the blob after the
  // HEAD's head, the remainder would begin with the file's bytes and not with a status line.
  const std::string first = whole_head_of(both);
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << both;
  EXPECT_TRUE(both.substr(first.size()).starts_with("HTTP/1.1 200 OK\r\n")) << both;
  EXPECT_TRUE(both.ends_with(R"({"version":"0.0.0-test","mlDevice":"auto"})")) << both;

  // The interface's files are served to GET alone.
  EXPECT_TRUE(raw_exchange(port, semantics_request("HEAD", "/")).starts_with("HTTP/1.1 405")) << "HEAD /";
}

// The rows separate two rules. A missing Host is refused for HTTP/1.1 only, while a second Host is
// refused in both versions, even when it repeats the first or is spelled in another case.
TEST(ServerHost, AnHttp11RequestNamesExactlyOneHost) {
  auto running = start_server();
  struct Row {
    std::string name;
    std::string version;
    std::string fields;
    std::string status_line;
  };
  const std::vector<Row> rows = {
      {"one Host", "HTTP/1.1", "Host: 127.0.0.1\r\n", "HTTP/1.1 200 OK"},
      {"no Host", "HTTP/1.1", "", "HTTP/1.1 400 Bad Request"},
      {"the same Host twice", "HTTP/1.1", "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts", "HTTP/1.1", "Host: 127.0.0.1\r\nHost: evil.example\r\n", "HTTP/1.1 400 Bad Request"},
      {"two hosts in other cases", "HTTP/1.1", "host: evil.example\r\nHOST: 127.0.0.1\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.0 without Host", "HTTP/1.0", "", "HTTP/1.1 200 OK"},
      {"HTTP/1.0 with two hosts", "HTTP/1.0", "Host: 127.0.0.1\r\nHost: evil.example\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // No application is published in this test, and this path answers 200 all the same, so a 400
    // here comes from the Host fields alone. The request is put together by hand because
    // `semantics_request` would add a Host and fix the version.
    const std::string reply = raw_exchange(running.server->port(), "GET /api/v1/operations " + row.version + "\r\n" +
                                                                       row.fields + "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(row.status_line + "\r\n")) << reply;
    if (row.status_line.ends_with("400 Bad Request")) {
      // Only the end of the message is compared, which leaves the wording before it free to
      // change.
      EXPECT_TRUE(reply.ends_with(R"(Host header"})")) << reply;
    }
  }
}

// The field `name` of a reply's head, none when it is not there.
std::optional<std::string> field_of(const std::string& reply, const std::string& name) {
  // Searching the head alone keeps text in a body from passing for a field. The name is matched
  // with its exact case, and the first of several equal fields is the one returned.
  const std::string head = whole_head_of(reply);
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::nullopt;
  // The 4 counts the CRLF before the name and the colon and blank after it. For "Allow" the value
  // starts 5 + 4 = 9 bytes after the match, and it runs to the next CRLF.
  const auto from = at + name.size() + 4;
  return head.substr(from, head.find("\r\n", from) - from);
}

// HEAD is listed in Allow wherever an API route serves GET, though no route registers it: the path
// with GET and DELETE gives "GET, HEAD, DELETE". The path with POST alone lists just that, and
// HEAD on it is refused like any other method.
TEST(ServerMethods, A405NamesTheMethodsItsPathServesAndHeadOfNothingIs404) {
  auto ok = [](const RouteRequest&, HttpResponse& res) { res.set_content("ok", "text/plain"); };
  // Routes are given without the /api/v1 that the requests carry. They are in the prebootstrap
  // group because this test publishes no application, and an application route would answer 503
  // until then.
  auto running = start_server({Route{"GET", "/test/thing/{id}", "get_thing", ok, RouteGroup::prebootstrap},
                               Route{"DELETE", "/test/thing/{id}", "delete_thing", ok, RouteGroup::prebootstrap},
                               Route{"POST", "/test/post", "post_only", ok, RouteGroup::prebootstrap}});
  struct Row {
    std::string method;
    std::string path;
    std::string status_line;
    // None means that the field must be absent, not merely unchecked: the comparison below is
    // between two optionals.
    std::optional<std::string> allow;
  };
  const std::vector<Row> rows = {
      {"GET", "/api/v1/test/thing/1", "HTTP/1.1 200 OK", std::nullopt},
      {"PUT", "/api/v1/test/thing/1", "HTTP/1.1 405 Method Not Allowed", "GET, HEAD, DELETE"},
      {"GET", "/api/v1/test/post", "HTTP/1.1 405 Method Not Allowed", "POST"},
      {"HEAD", "/api/v1/test/post", "HTTP/1.1 405 Method Not Allowed", "POST"},
      {"DELETE", "/api/v1/test/post", "HTTP/1.1 405 Method Not Allowed", "POST"},
      // The interface's files are served to GET alone.
      {"POST", "/", "HTTP/1.1 405 Method Not Allowed", "GET"},
      {"HEAD", "/", "HTTP/1.1 405 Method Not Allowed", "GET"},
      {"HEAD", "/index.html", "HTTP/1.1 405 Method Not Allowed", "GET"},
      // A path that names nothing is answered as its GET is.
      {"HEAD", "/assets/no-such-file.js", "HTTP/1.1 404 Not Found", std::nullopt},
      {"HEAD", "/api/v1/no-such-route", "HTTP/1.1 404 Not Found", std::nullopt},
      {"GET", "/api/v1/no-such-route", "HTTP/1.1 404 Not Found", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    // The default closing field makes the reply end with the connection, so the checks on its last
    // bytes see all of it.
    const std::string reply = raw_exchange(running.server->port(), semantics_request(row.method, row.path));
    EXPECT_TRUE(reply.starts_with(row.status_line + "\r\n")) << reply;
    EXPECT_EQ(field_of(reply, "Allow"), row.allow) << reply;
    if (row.method == "HEAD") {
      // A refused HEAD must be as bare as a served one: a 404 or 405 whose text was sent along
      // would make the reply longer than its head.
      EXPECT_EQ(reply, whole_head_of(reply));
    } else if (row.allow) {
      // Reached by the 405 rows whose method is not HEAD. The empty line in the expected text
      // shows that the body is this sentence and nothing before it.
      EXPECT_TRUE(reply.ends_with("\r\n\r\nmethod not allowed")) << reply;
    }
  }
}

TEST(ServerHost, AHostThatIsNotAHostAndPortIsRefused) {
  auto running = start_server();
  const std::string port = std::to_string(running.server->port());
  struct Row {
    std::string host;
    std::string status_line;
  };
  // Several rows begin with an accepted host and go on with something else, such as
  // "[::1]evil.example". A check that looked only at the start of the value would let them
  // through.
  const std::vector<Row> rows = {
      {"127.0.0.1:" + port, "HTTP/1.1 200 OK"},
      {"localhost:" + port, "HTTP/1.1 200 OK"},
      {"[::1]:" + port, "HTTP/1.1 200 OK"},
      {"127.0.0.1", "HTTP/1.1 200 OK"},
      {"127.0.0.1:" + port + "@evil.example", "HTTP/1.1 400 Bad Request"},
      {"[::1]evil.example", "HTTP/1.1 400 Bad Request"},
      {"localhost:evil", "HTTP/1.1 400 Bad Request"},
      {"localhost:99999", "HTTP/1.1 400 Bad Request"},
      {"local\thost", "HTTP/1.1 400 Bad Request"},
      {"localhost/evil", "HTTP/1.1 400 Bad Request"},
      {"", "HTTP/1.1 400 Bad Request"},
      // A host and port that is another server's is refused as foreign.
      {"evil.example:" + port, "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    const std::string reply = raw_exchange(
        running.server->port(), "GET /api/v1/operations HTTP/1.1\r\nHost: " + row.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(row.status_line + "\r\n")) << reply;
    if (row.status_line.ends_with("400 Bad Request")) {
      // The whole JSON body is compared, so every malformed value, the empty one included, has to
      // give this same message.
      EXPECT_TRUE(reply.ends_with(R"({"status":400,"message":"invalid Host header"})")) << reply;
    }
  }
}

// A server with the application published, and the authority it answers as.
struct PublishedServer {
  testing::RunningServer running;
  std::string own;
};

PublishedServer published_server() {
  // The authority starts out empty because the port is known only once the server is bound.
  PublishedServer published{start_server(), {}};
  // /api/v1/meta is answered with 503 until an application is published, and the tests below use
  // its reply as their sign of success.
  testing::publish_default_app(*published.running.state);
  published.own = "127.0.0.1:" + std::to_string(published.running.server->port());
  return published;
}

constexpr std::string_view kMetaReply = R"({"version":"0.0.0-test","mlDevice":"auto"})";

// Each row sends the target and the Host field separately, so that the two can disagree. The
// results show which one decides: a foreign authority is refused beside a good Host, and a good
// authority is served beside a foreign one.
TEST(ServerHost, ATargetInAbsoluteFormIsServedAsItsPathWhenItNamesThisServer) {
  // The two names refer to members of one unnamed `PublishedServer`, which lives until the test's
  // end; the server must not go away while the rows run.
  const auto [running, own] = published_server();
  const std::string port = std::to_string(running.server->port());
  const std::string meta(kMetaReply);
  struct Row {
    std::string name;
    std::string target;
    std::string fields;
    std::string status_line;
    std::string body_end;
  };
  const std::vector<Row> rows = {
      {"this server", "http://" + own + "/api/v1/meta", "Host: " + own + "\r\n", "HTTP/1.1 200 OK", meta},
      {"this server by name, the scheme in capitals", "HTTP://localhost:" + port + "/api/v1/meta",
       "Host: localhost:" + port + "\r\n", "HTTP/1.1 200 OK", meta},
      {"a query", "http://" + own + "/api/v1/operations?x=1", "Host: " + own + "\r\n", "HTTP/1.1 200 OK",
       R"({"operations":[]})"},
      {"no path: the interface's index", "http://" + own, "Host: " + own + "\r\n", "HTTP/1.1 200 OK", "</html>\n"},
      // The authority stands in for the Host field, whatever that says.
      {"a foreign Host beside it", "http://" + own + "/api/v1/meta", "Host: evil.example\r\n", "HTTP/1.1 200 OK",
       meta},
      {"a foreign authority", "http://evil.example:" + port + "/api/v1/meta", "Host: " + own + "\r\n",
       "HTTP/1.1 403 Forbidden", R"({"status":403,"message":"host not allowed"})"},
      {"a foreign authority to the agent endpoint", "http://evil.example:" + port + "/api/v1/events",
       "Host: " + own + "\r\n", "HTTP/1.1 403 Forbidden", R"({"status":403,"message":"host not allowed"})"},
      // The origin is judged against the authority as against a Host.
      {"a page of the server's own origin", "http://" + own + "/api/v1/meta",
       "Host: " + own + "\r\nOrigin: http://" + own + "\r\n", "HTTP/1.1 200 OK", meta},
      {"a page of another origin", "http://" + own + "/api/v1/meta",
       "Host: " + own + "\r\nOrigin: http://evil.example\r\n", "HTTP/1.1 403 Forbidden",
       R"({"status":403,"message":"cross-origin request refused"})"},
      {"an authority that is no host and port", "http://" + own + "@evil.example/api/v1/meta",
       "Host: " + own + "\r\n", "HTTP/1.1 400 Bad Request", R"({"status":400,"message":"invalid Host header"})"},
      // An HTTP/1.1 request names its Host all the same.
      {"no Host field", "http://" + own + "/api/v1/meta", "", "HTTP/1.1 400 Bad Request", R"(Host header"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reply = raw_exchange(running.server->port(), "GET " + row.target + " HTTP/1.1\r\n" +
                                                                       row.fields + "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(row.status_line + "\r\n")) << reply;
    // Comparing the end covers JSON replies in full and the index page by its closing tag alone.
    EXPECT_TRUE(reply.ends_with(row.body_end)) << reply;
  }
}

// Targets no request may carry, and origins sent twice, on real
// connections: each refused before any route runs.
TEST(ServerHost, TargetsOfNoFormThisServerServesAndTwoOriginsAreRefused) {
  const auto [running, own] = published_server();
  const std::string meta(kMetaReply);
  const std::string fragment = R"({"status":400,"message":"request target has a fragment"})";
  const std::string no_form = R"({"status":400,"message":"request target is neither a path nor an http URL"})";
  const std::string foreign = R"({"status":403,"message":"cross-origin request refused"})";
  struct Row {
    std::string target;
    std::string fields;
    std::string status_line;
    std::string body_end;
  };
  // The origin pairs come in both orders on purpose: code that read only the first Origin would
  // let one row pass, and code that read only the last would let the other. The https row carries
  // this server's own authority and is still refused, so the scheme is judged too.
  const std::vector<Row> rows = {
      {"/api/v1/meta", "", "HTTP/1.1 200 OK", meta},
      {"/api/v1/meta#frag", "", "HTTP/1.1 400 Bad Request", fragment},
      {"http://" + own + "#frag/api/v1/meta", "", "HTTP/1.1 400 Bad Request", fragment},
      {"http://" + own + "/api/v1/meta#frag", "", "HTTP/1.1 400 Bad Request", fragment},
      {"https://" + own + "/api/v1/meta", "", "HTTP/1.1 400 Bad Request", no_form},
      {"ftp://" + own + "/api/v1/meta", "", "HTTP/1.1 400 Bad Request", no_form},
      {"api/v1/meta", "", "HTTP/1.1 400 Bad Request", no_form},
      {"/api/v1/meta", "Origin: http://" + own + "\r\n", "HTTP/1.1 200 OK", meta},
      {"/api/v1/meta", "Origin: http://" + own + "\r\nOrigin: http://evil.example\r\n", "HTTP/1.1 403 Forbidden",
       foreign},
      {"/api/v1/meta", "Origin: http://evil.example\r\nOrigin: http://" + own + "\r\n", "HTTP/1.1 403 Forbidden",
       foreign},
      {"/api/v1/meta", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403 Forbidden",
       foreign},
      // The interface's own files stay readable from anywhere; a change
      // is refused as from any foreign page.
      {"/", "Origin: http://" + own + "\r\nOrigin: http://evil.example\r\n", "HTTP/1.1 200 OK", "</html>\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target + " " + row.fields);
    // The Host is right in every row, which leaves the target or the extra fields as the only
    // reason for a refusal.
    const std::string reply = raw_exchange(running.server->port(), "GET " + row.target + " HTTP/1.1\r\nHost: " + own +
                                                                       "\r\n" + row.fields + "Connection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with(row.status_line + "\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with(row.body_end)) << reply;
  }
  // In the methods test a POST to an interface path gets 405. Here the answer is 403, so the
  // origin is judged before the method.
  const std::string change = raw_exchange(running.server->port(),
                                          "POST /index.html HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
                                              "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n"
                                              "Connection: close\r\n\r\n");
  EXPECT_TRUE(change.starts_with("HTTP/1.1 403 Forbidden\r\n")) << change;
}

// Not derived from `std::exception`, so a handler that caught only that base class would miss it.
struct ThrownNonError {};

// The first three routes throw before anything is sent, so the reply can still become a 500. The
// fourth throws when its 200 is already on the wire, where cutting the connection is the one
// signal left.
TEST(ServerErrors, AHandlerThatThrowsAnythingIsAnswered500AndTheServerGoesOn) {
  auto route = [](std::string path, RouteHandler handler) {
    return Route{"GET", std::move(path), "throws", std::move(handler), RouteGroup::prebootstrap};
  };
  std::vector<Route> routes = {
      route("/test/throws/int", [](const RouteRequest&, HttpResponse&) { throw 42; }),
      route("/test/throws/struct", [](const RouteRequest&, HttpResponse&) { throw ThrownNonError{}; }),
      route("/test/throws/std", [](const RouteRequest&, HttpResponse&) { throw std::runtime_error("disk gone"); }),
      route("/test/throws/stream",
            [](const RouteRequest&, HttpResponse& res) {
              res.set_chunked_content_provider("text/plain", [](std::size_t offset, DataSink& sink) {
                // The first call has offset 0 and sends five bytes; the next one comes with offset
                // 5 and throws. The failure thus falls after the head and one whole chunk.
                if (offset == 0) return sink.write("first", 5);
                throw ThrownNonError{};
              });
            }),
  };
  auto running = start_server(std::move(routes));
  auto client = running.client();
  struct Row {
    std::string path;
    std::string body;
  };
  // An int and a plain struct carry no text to quote, so both share this message; the
  // `std::runtime_error` row expects its `what()` instead.
  const std::string unknown = R"({"status":500,"message":"unknown exception"})";
  const std::vector<Row> rows = {{"/api/v1/test/throws/int", unknown},
                                 {"/api/v1/test/throws/struct", unknown},
                                 {"/api/v1/test/throws/std", R"({"status":500,"message":"disk gone"})"}};
  for (const auto& row : rows) {
    auto reply = client.Get(row.path);
    // A connection dropped without a reply shows up here, before the status is looked at.
    ASSERT_TRUE(reply) << row.path;
    EXPECT_EQ(reply->status, 500) << row.path;
    EXPECT_EQ(reply->body, row.body) << row.path;
  }
  // A stream whose provider throws has its head out: its connection ends
  // without the stream's last chunk.
  const std::string stream = raw_exchange(running.server->port(), semantics_request("GET", "/api/v1/test/throws/stream"));
  EXPECT_TRUE(stream.starts_with("HTTP/1.1 200 OK\r\n")) << stream;
  // The bytes are read raw because the check is about chunk framing: size 5, the data, a CRLF. A
  // stream that ended properly would go on with a chunk of size 0, and its absence tells the
  // reader that the body is incomplete.
  EXPECT_TRUE(stream.ends_with("\r\n\r\n5\r\nfirst\r\n")) << stream;

  // Asked after all four throws, to show that none of them took the server down.
  auto after = client.Get("/api/v1/operations");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

}  // namespace
}  // namespace velumi::rpc
