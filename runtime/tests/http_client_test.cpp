/*
 * Drives the HTTP client over real loopback connections to a fake server, and tests the parts
 * around it directly: form encoding, the event stream parser, body decoding and URL handling. The
 * fixture gives the client a recording clock and a fixed random source, so retry waits are exact
 * values that can be compared with the number of requests in the server's log. A reply is either
 * collected whole by send or passed on in pieces by stream, whose sink is also how event text
 * reaches the parser. Several tests turn on what may be repeated: some statuses and failed
 * connects are, a body that has begun to arrive is not.
 */
#include "runtime/http/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/tests/loopback_port.h"
#include "runtime/http/body_text.h"
#include "runtime/http/sse_parser.h"
#include "runtime/http/url.h"
#include "runtime/testing/fake_http_server.h"
#include "runtime/testing/recording_clock.h"

namespace velumi::runtime {
namespace {

using velumi::testing::FakeHttpServer;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;

using velumi::testing::RecordingClock;

struct ClientFixture : ::testing::Test {
  // Each call builds a new client, so a test about shared connections has to keep one in a
  // variable. The clock is lent by its address, so no client may outlive the fixture.
  std::shared_ptr<HttpClient> client(std::uint32_t retries = 3, std::chrono::milliseconds read = std::chrono::seconds(5)) {
    HttpSettings settings{std::chrono::seconds(2), read, retries};
    return *build_http_client(settings, {.clock = &clock, .random = [] { return 1.0; }, .user_agent = {}});
  }
  RecordingClock clock;
  FakeHttpServer server;
};

TEST_F(ClientFixture, RetriesTransientRepliesWithGrowingWaits) {
  server.on("GET", "/a", [](const FakeRequest&, FakeResponse& r) { r.send(200, "done"); });
  // Scripted statuses are used up one per request before the handler answers: 503, 429 and 408
  // cost three retries, and the fourth request gets the 200.
  server.script("/a", {503, 429, 408});
  auto reply = client()->send(HttpRequest::get(server.url() + "/a"));
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(server.count("GET", "/a"), 4u);
  // Full jitter drawn at its top: the bounds themselves, 1 s, 2 s, 4 s.
  EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                                  std::chrono::seconds(4)}));
  EXPECT_EQ(server.requests().front().header("User-Agent"), "velumi-runtime/" + std::string(program_version()));
}

TEST_F(ClientFixture, GivesUpAfterTheRetriesAndHandsOverTheLastReply) {
  // Three retries make four requests, which use up 500, 500, 502 and 503. The 504 stays in the
  // script for the second client, which has no retries and hands it over at once.
  server.script("/a", {500, 500, 502, 503, 504});
  auto reply = client(3)->send(HttpRequest::get(server.url() + "/a"));
  // Running out of retries is not an error: the caller gets the last reply and must look at its
  // status.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(server.count("GET", "/a"), 4u);

  server.clear_log();
  auto once = client(0)->send(HttpRequest::get(server.url() + "/a"));
  EXPECT_EQ(once->status, 504);
  EXPECT_EQ(server.count("GET", "/a"), 1u);
}

TEST_F(ClientFixture, FinalStatusesAndPerRequestRulesAreNotRetried) {
  // The 404 is final under the default rule, so it takes one request. The 503, which that rule
  // would retry, is then met by a request that forbids retries; hence two requests and no wait.
  server.script("/a", {404, 503});
  EXPECT_EQ(client()->send(HttpRequest::get(server.url() + "/a"))->status, 404);
  HttpRequest once = HttpRequest::get(server.url() + "/a");
  once.retry = RetryRule::never;
  EXPECT_EQ(client()->send(once)->status, 503);
  EXPECT_EQ(server.count("GET", "/a"), 2u);
  EXPECT_TRUE(clock.waits.empty());
}

TEST_F(ClientFixture, AnUnservedOnlyRequestIsRepeatedOnlyWhenTheServerSurelyDidNotActOnIt) {
  // 408 and 429 say the request was not acted on; a 5xx or a dropped reply may follow work done.
  server.script("/pay", {429, 408, 500});
  HttpRequest pay = HttpRequest::post_json(server.url() + "/pay", "{}");
  // The 429 and the 408 are repeated and the 500 is handed over, which gives three requests and
  // two waits. The dropped reply below adds a request but no wait, so the count of waits stays at
  // two.
  pay.retry = RetryRule::unserved;
  EXPECT_EQ(client()->send(pay)->status, 500);
  EXPECT_EQ(server.count("POST", "/pay"), 3u);
  server.on("POST", "/drop", [](const FakeRequest&, FakeResponse& r) { r.close(); });
  pay.url = server.url() + "/drop";
  EXPECT_FALSE(client()->send(pay));
  EXPECT_EQ(server.count("POST", "/drop"), 1u);
  EXPECT_EQ(clock.waits.size(), 2u);
}

TEST(FormBodies, FollowTheUrlStandardSerializer) {
  // Escaping works byte by byte, so the two bytes of é become %C3%A9. A blank turns into a plus
  // sign, which is why a real plus has to be escaped, as the next check shows.
  EXPECT_EQ(encode_form({{"text", "a b&c=d~\xc3\xa9\n"}, {"target_lang", "JA"}}),
            "text=a+b%26c%3Dd%7E%C3%A9%0A&target_lang=JA");
  EXPECT_EQ(form_urlencode("*-._AZaz09+/"), "*-._AZaz09%2B%2F");
}

TEST_F(ClientFixture, WaitBoundsDoubleUpToHalfAnHour) {
  EXPECT_EQ(HttpClient::retry_bound(0), std::chrono::seconds(1));
  EXPECT_EQ(HttpClient::retry_bound(3), std::chrono::seconds(8));
  EXPECT_EQ(HttpClient::retry_bound(10), std::chrono::seconds(1024));
  // The bound is 2 to the power of the attempt, in seconds: 1024 for attempt 10, while 2048 for
  // attempt 11 is cut to 1800. Attempt 40 shows that a large count neither overflows nor wraps
  // round to a short wait.
  EXPECT_EQ(HttpClient::retry_bound(11), std::chrono::seconds(1800));
  EXPECT_EQ(HttpClient::retry_bound(40), std::chrono::seconds(1800));
  // Time-outs of zero seconds are raised to one second, and the retry count is passed separately.
  auto zero = HttpSettings::from_seconds(0, 0, 2);
  EXPECT_EQ(zero.connect_timeout, std::chrono::seconds(1));
  EXPECT_EQ(zero.read_timeout, std::chrono::seconds(1));
}

TEST_F(ClientFixture, ConnectFailuresAreRetriedThenReported) {
  // Opening a port and closing it again yields a number that nobody listens on, so the connect is
  // refused at once and no time-out has to run out.
  std::uint16_t port = 0;
  ::close(listen_on_free_port(port));
  const std::string url = fmt::format("http://127.0.0.1:{}/x?token=secret", port);
  auto reply = client(2)->send(HttpRequest::get(url));
  ASSERT_FALSE(reply);
  // Two retries mean three attempts with a wait between each pair, and only then an error: without
  // a reply there is no status to hand over.
  EXPECT_EQ(clock.waits.size(), 2u);
  EXPECT_TRUE(reply.error().message().starts_with("failed to connect to `http://127.0.0.1:"));
  // The query never reaches an error text.
  EXPECT_EQ(reply.error().to_string().find("secret"), std::string::npos);
}

TEST_F(ClientFixture, RedirectsKeepCredentialsWithTheirOrigin) {
  FakeHttpServer other;
  other.on("GET", "/file", [](const FakeRequest&, FakeResponse& r) { r.send(200, "elsewhere"); });
  server.on("GET", "/file", [](const FakeRequest&, FakeResponse& r) { r.send(200, "here"); });
  server.redirect("/same", "/file");
  server.redirect("/cross", other.url() + "/file");
  // The first redirect stays on the server; the second goes to another port and so to another
  // origin. Authorization must be dropped there, but Range must survive, or the caller would get
  // the whole file where it asked for four bytes.
  for (std::string path : {"/same", "/cross"}) {
    HttpRequest request = HttpRequest::get(server.url() + path);
    request.headers.set("Authorization", "Bearer t0ken");
    request.headers.set("Range", "bytes=0-3");
    ASSERT_TRUE(client()->send(request));
  }
  auto log = server.requests();
  auto here = *std::find_if(log.begin(), log.end(), [](const FakeRequest& r) { return r.path == "/file"; });
  EXPECT_EQ(here.header("Authorization"), "Bearer t0ken");
  auto there = other.requests().back();
  EXPECT_EQ(there.header("Authorization"), std::nullopt);
  EXPECT_EQ(there.header("Range"), "bytes=0-3");

  HttpRequest unfollowed = HttpRequest::get(server.url() + "/cross");
  // With following turned off the 302 itself is the reply. The other server's log still holds just
  // the request from the loop above.
  unfollowed.follow_redirects = false;
  auto reply = client()->send(unfollowed);
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(ClientFixture, SeeOtherTurnsAPostIntoAGet) {
  server.redirect("/post", "/result", 303);
  // The handler echoes method and body, so "GET:" proves both that the method changed and that the
  // form was not sent a second time. The log's first entry is the original POST, which shows the
  // form as encoded.
  server.on("", "/result", [](const FakeRequest& q, FakeResponse& r) { r.send(200, q.method + ":" + q.body); });
  auto reply = client()->send(HttpRequest::post_form(server.url() + "/post", {{"a b", "x&y"}, {"c", "é"}}));
  EXPECT_EQ(reply->body, "GET:");
  EXPECT_EQ(server.requests().front().body, "a+b=x%26y&c=%C3%A9");
  EXPECT_EQ(server.requests().front().header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(ClientFixture, AReplyThatStallsTimesOutAndOneThatDropsIsABodyFailure) {
  server.on("GET", "/stall", [](const FakeRequest&, FakeResponse& r) {
    // The head promises ten bytes and five follow, so the client can tell that the reply is
    // incomplete whether the server falls silent or closes the connection.
    r.send_head(200, {{"Content-Length", "10"}});
    r.write("12345");
    r.stall();
  });
  server.on("GET", "/drop", [](const FakeRequest&, FakeResponse& r) {
    r.send_head(200, {{"Content-Length", "10"}});
    r.write("12345");
    r.close();
  });
  BodySink sink{.on_head = {}, .on_data = [](std::string_view) -> Result<void> { return {}; }};
  auto stalled = client(3, std::chrono::seconds(1))->stream(HttpRequest::get(server.url() + "/stall"), sink);
  ASSERT_FALSE(stalled);
  // The head had already arrived, so both cases are failures of the body and not of the exchange.
  // These clients may retry three times, yet each path is asked for once.
  EXPECT_EQ(stalled.error().kind, HttpFailureKind::body);
  auto dropped = client()->stream(HttpRequest::get(server.url() + "/drop"), sink);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, HttpFailureKind::body);
  // A body is never read twice.
  EXPECT_EQ(server.count("GET", "/stall") + server.count("GET", "/drop"), 2u);
}

// Each transfer has an easy handle of its own: a reply whose first header
// line is folded (it starts with a blank) made libcurl read freed memory
// when the handle of an earlier transfer was reused, and now fails that
// request alone. The connection stays shared: the fake server answers every
// connection on a thread of its own, so one thread means one connection.
TEST_F(ClientFixture, TransfersShareConnectionsAndAFoldedFirstHeaderLineFailsOnlyItsRequest) {
  std::mutex mutex;
  std::vector<std::thread::id> connections;
  server.on("GET", "/a", [&](const FakeRequest&, FakeResponse& r) {
    {
      std::lock_guard lock(mutex);
      connections.push_back(std::this_thread::get_id());
    }
    r.send(200, "ok");
  });
  server.on("GET", "/folded", [](const FakeRequest&, FakeResponse& r) {
    // Written raw, because the head itself has to be malformed: the line after the status line
    // starts with a blank and there is no header before it to continue.
    r.write("HTTP/1.1 200 OK\r\n Content-Type: a\r\nContent-Length: 2\r\n\r\nok");
  });
  auto shared = client();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(shared->send(HttpRequest::get(server.url() + "/a"))->body, "ok");
  {
    // The handler fills the list on the server's threads, so the test takes the same lock to read
    // it.
    std::lock_guard lock(mutex);
    ASSERT_EQ(connections.size(), 3u);
    EXPECT_EQ(connections[1], connections[0]);
    EXPECT_EQ(connections[2], connections[0]);
  }

  HttpRequest folded = HttpRequest::get(server.url() + "/folded");
  folded.retry = RetryRule::never;
  BodySink sink{.on_head = {}, .on_data = [](std::string_view) -> Result<void> { return {}; }};
  auto refused = shared->stream(folded, sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpFailureKind::exchange);
  EXPECT_EQ(refused.error().error.to_string(), "the request to `" + server.url() +
                                                   "/folded` failed: the reply's head is malformed");
  // The same client, and not a new one, must still work after the malformed reply.
  EXPECT_EQ(shared->send(HttpRequest::get(server.url() + "/a"))->body, "ok");
}

// A header value from outside (a token a service issued) with a line break
// would add header lines of its own: the request is refused before any byte
// goes out, and the value is not quoted (it may be a credential).
TEST_F(ClientFixture, HeaderLinesThatWouldNotStayOneLineAreRefusedUnsent) {
  server.on("GET", "/a", [](const FakeRequest&, FakeResponse& r) { r.send(200, "ok"); });
  const struct {
    std::string name;
    std::string header;
    // A std::string, so that a value can hold a NUL. That row gives its length, 4, because a bare
    // literal would end at the NUL and the value would look harmless.
    std::string value;
    std::optional<std::string> user_agent;
    std::string reason;  // empty: the request goes out
  } rows[] = {
      {"CR LF and a header line", "Authorization", "Bearer t0k\r\nx-injected-a: 1", std::nullopt,
       "the value of header `Authorization` holds a control character"},
      {"a bare line feed", "chatgpt-account-id", "acct\nx-injected-b: 1", std::nullopt,
       "the value of header `chatgpt-account-id` holds a control character"},
      {"a NUL", "X-Key", std::string("k\0ey", 4), std::nullopt,
       "the value of header `X-Key` holds a control character"},
      {"DEL", "X-Key", "k\x7f", std::nullopt, "the value of header `X-Key` holds a control character"},
      {"a name with a colon", "X-A: b", "c", std::nullopt, "a header name is not an HTTP token"},
      {"a name with a line break", "X-A\r\nX-B", "c", std::nullopt, "a header name is not an HTTP token"},
      {"the user agent", "X-Key", "v", "agent\r\nx-injected-c: 1",
       "the value of header `User-Agent` holds a control character"},
      {"a tab and UTF-8 are one line", "X-Key", "a\tb \xC3\xA9", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    server.clear_log();
    HttpRequest request = HttpRequest::get(server.url() + "/a");
    request.headers.add(row.header, row.value);
    request.user_agent = row.user_agent;
    BodySink sink{.on_head = {}, .on_data = [](std::string_view) -> Result<void> { return {}; }};
    auto outcome = client()->stream(request, sink);
    if (row.reason.empty()) {
      EXPECT_TRUE(outcome) << row.name;
      EXPECT_EQ(server.count("GET", "/a"), 1u) << row.name;
      continue;
    }
    ASSERT_FALSE(outcome) << row.name;
    EXPECT_EQ(outcome.error().kind, HttpFailureKind::refused) << row.name;
    // A bad value is reported with its header's name. A bad name is not quoted at all, since the
    // line break in it would end up in the error text.
    EXPECT_EQ(outcome.error().error.to_string(),
              "refused to send the request to `" + server.url() + "/a`: " + row.reason)
        << row.name;
    EXPECT_TRUE(server.requests().empty()) << row.name;
    // The client has three retries to spend, but a refusal is final: the same header would be
    // refused again.
    EXPECT_TRUE(clock.waits.empty()) << row.name;
  }
}

// A service that keeps a reply moving a byte at a time never trips the read
// time-out; the client's deadline on the whole exchange still ends it, for
// a request that sets none of its own.
TEST_F(ClientFixture, EveryRequestEndsAtItsDeadlineWhileBytesKeepComing) {
  std::mutex mutex;
  std::condition_variable changed;
  bool dripping_ended = false;
  server.on("GET", "/drip", [&](const FakeRequest&, FakeResponse& r) {
    r.send_head(200, {{"Content-Length", "100000"}});
    // At one byte every 20 ms the whole body would take 2000 s. The gaps stay far below the read
    // time-out of 5 s, so only the 300 ms limit, the fourth setting, can end the exchange.
    r.drip(std::string(100'000, 'x'), std::chrono::milliseconds(20));
    std::lock_guard lock(mutex);
    dripping_ended = true;
    changed.notify_all();
  });
  HttpSettings settings{std::chrono::seconds(2), std::chrono::seconds(5), 3, std::chrono::milliseconds(300)};
  auto bounded = *build_http_client(settings, {.clock = &clock, .random = [] { return 1.0; }, .user_agent = {}});
  auto reply = bounded->send(HttpRequest::get(server.url() + "/drip"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().to_string(), "the request to `" + server.url() + "/drip` took too long");
  // The connection is closed, not left to drip.
  std::unique_lock lock(mutex);
  // The flag is set only once drip returns. As the full body needs far longer than 30 s, a return
  // within that time means the connection was closed under it.
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return dripping_ended; }));
  // Three retries are allowed, yet running out of time is not followed by another request.
  EXPECT_EQ(server.count("GET", "/drip"), 1u);
}

TEST_F(ClientFixture, ChunkedEventStreamsArriveAsEvents) {
  server.on("GET", "/events", [](const FakeRequest&, FakeResponse& r) {
    r.send_head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}});
    r.write_event("{\"a\":1}", "delta", "7");
    // The chunk ends between the CR and the LF of one line end. If the parser took the LF at the
    // start of the next chunk for a line of its own, it would see an empty line there and end the
    // event too early.
    r.write_chunk("data: two\r\ndata: lines\r");
    r.write_chunk("\n\r\n");
    r.end_chunks();
  });
  SseParser parser;
  std::vector<SseEvent> events;
  BodySink sink{.on_head = {}, .on_data = [&](std::string_view chunk) -> Result<void> {
                  for (auto& e : parser.feed(chunk)) events.push_back(e);
                  return {};
                }};
  ASSERT_TRUE(client()->stream(HttpRequest::get(server.url() + "/events"), sink));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (SseEvent{"delta", "{\"a\":1}", "7", std::nullopt}));
  // This event names no type and no id: the type falls back to "message", while the id "7" is kept
  // from the event before. Its two data lines are joined by a line feed.
  EXPECT_EQ(events[1], (SseEvent{"message", "two\nlines", "7", std::nullopt}));
}

TEST(SseParser, ReadsFieldsAcrossArbitrarySplits) {
  const std::string stream = "\xEF\xBB\xBF: comment\nretry: 250\nevent: e\ndata\ndata:x\n\nid: 3\ndata: y\r\n\r\n";
  // Tries every cut from 0 to the full length, so that also the mark at the start, each field name
  // and the CR LF pairs get split, and one of the two pieces is empty at either end.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    SseParser parser;
    auto first = parser.feed(std::string_view(stream).substr(0, split));
    auto rest = parser.feed(std::string_view(stream).substr(split));
    first.insert(first.end(), rest.begin(), rest.end());
    ASSERT_EQ(first.size(), 2u) << split;
    // The line "data" without a colon adds an empty first line, and "data:x" the second, hence
    // "\nx". The id is still empty here, and the retry value goes out with this event only.
    EXPECT_EQ(first[0], (SseEvent{"e", "\nx", "", 250}));
    EXPECT_EQ(first[1], (SseEvent{"message", "y", "3", std::nullopt}));
  }
}

TEST(SseParser, HandsDataToItsSinkAsItArrives) {
  const std::string stream = "\xEF\xBB\xBF: c\ndata\ndata: x" + std::string(300, 'y') +
                             "\r\nevent: e\r\n\r\nretry: 5\nid: 3\nfoo: bar\ndata:z\n\n";
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    // Starts with one empty string for the first event, and each finished event opens the next.
    // Two events therefore leave three strings, the last one empty.
    std::vector<std::string> data(1);
    std::vector<bool> in_value;
    std::vector<SseEvent> events;
    SseParser parser([&](std::string_view piece) { data.back().append(piece); });
    for (std::string_view part : {std::string_view(stream).substr(0, split), std::string_view(stream).substr(split)}) {
      parser.feed(part, [&](SseEvent& event) {
        events.push_back(event);
        data.emplace_back();
      });
      in_value.push_back(parser.in_data_value());
    }
    ASSERT_EQ(events.size(), 2u) << split;
    EXPECT_EQ(data, (std::vector<std::string>{"\nx" + std::string(300, 'y'), "z", ""})) << split;
    // With a sink the text goes there alone, so the event's own data field stays empty.
    EXPECT_EQ(events[0], (SseEvent{"e", "", "", std::nullopt})) << split;
    EXPECT_EQ(events[1], (SseEvent{"message", "", "3", 5})) << split;
    // Cut after a data line's "data: " or "data:z" and before its line end,
    // the parser is in the middle of a data value.
    const std::size_t value_start = stream.find("x");
    const std::size_t after_z = stream.find("data:z") + 6;
    // The first value is 301 bytes long, so the cuts from just before the x to just after the last
    // y count as inside it. For "data:z" only the cut after the z does: right after the colon the
    // next byte could still be the optional blank, which is not part of the value.
    EXPECT_EQ(in_value.front(), (split >= value_start && split <= value_start + 301) || split == after_z) << split;
  }
}

// One 16 MiB chunk of events whose lines end in CR alone: read in one pass
// it takes a fraction of a second; a search for LF to the chunk's end from
// every line would take over a quarter of an hour (the test's timeout).
TEST(SseParser, LinesEndedByCarriageReturnsReadInOnePass) {
  // Nine bytes: the first CR ends the data line, and the second makes the empty line that ends the
  // event. The chunk holds 1,864,135 of them, one byte short of 16 MiB.
  const std::string event = "data: x\r\r";
  std::string chunk;
  chunk.reserve(16u << 20);
  while (chunk.size() + event.size() <= (16u << 20)) chunk += event;
  std::size_t events = 0;
  SseParser parser;
  parser.feed(chunk, [&](SseEvent& read) {
    EXPECT_EQ(read.data, "x");
    ++events;
  });
  // The last event counts too, although the chunk ends on its CR: the parser must not hold the
  // event back to see whether an LF follows.
  EXPECT_EQ(events, chunk.size() / event.size());
}

TEST(BodyText, DecodesByMarkCharsetOrUtf8) {
  struct Row {
    std::string body;
    std::optional<std::string> content_type;
    std::string text;
  };
  // The rows show the order of choice. A byte order mark beats the header, so the big-endian row
  // reads "hi" although it claims utf-8; then comes a charset that is known, and UTF-8 is used for
  // the rest. Malformed bytes turn into U+FFFD and do not fail the call.
  const Row rows[] = {
      {"plain", std::nullopt, "plain"},
      {"\xEF\xBB\xBFmark", "text/plain; charset=latin1", "mark"},
      {std::string("\xFF\xFEh\0i\0", 6), std::nullopt, "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "text/plain; charset=utf-8", "hi"},
      {"caf\xE9", "text/html; charset=\"ISO-8859-1\"", "caf\xC3\xA9"},
      {"bad \xC3 byte", "application/json", "bad \xEF\xBF\xBD byte"},
      {"x\xFF", "text/plain; charset=no-such-charset", "x\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "text/plain; charset=UTF-8", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\xED\xA0\x80", std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate is malformed
      {"caf\xC3\xA9", "text/plain; charset=latin1", "caf\xC3\x83\xC2\xA9"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(decode_body_text(row.body, row.content_type), row.text) << row.body;
    // The body is passed once as a named string and once as a temporary, and both ways must give
    // the same text.
    EXPECT_EQ(decode_body_text(std::string(row.body), row.content_type), row.text) << row.body;
  }
  // The parameter's name is matched in any case and the blanks around its value are dropped, but
  // the value comes back as it was written.
  EXPECT_EQ(content_type_charset("text/plain;CharSet = utf-16le "), "utf-16le");
  EXPECT_EQ(content_type_charset("text/plain"), std::nullopt);
}

TEST(Urls, ShownWithoutQueryAndResolvedForRedirects) {
  // User name, password, query and fragment are all cut. A text that is not a URL still loses what
  // follows the question mark, so a secret there stays out of messages in that case too.
  EXPECT_EQ(display_url("https://user:pw@host.example/a/b?sig=1#frag"), "https://host.example/a/b");
  EXPECT_EQ(display_url("not a url?x"), "not a url");
  EXPECT_EQ(*resolve_url("http://h:1/a/b?q", "/c"), "http://h:1/c");
  // A relative target replaces the last segment, b, and brings its own query. The base's query is
  // not carried over, as the line above shows.
  EXPECT_EQ(*resolve_url("http://h:1/a/b", "c?d=1"), "http://h:1/a/c?d=1");
  EXPECT_EQ(*resolve_url("http://h:1/a", "https://o/x"), "https://o/x");
  // The host is compared without regard to case, and a missing port counts as the scheme's
  // default, 80. This comparison is the kind of rule a redirect needs to decide whether
  // credentials may go along.
  EXPECT_TRUE(same_origin("http://H:80/a", "http://h/b"));
  EXPECT_FALSE(same_origin("http://h:1/a", "http://h:2/a"));
  EXPECT_FALSE(same_origin("http://h/a", "https://h/a"));
}

}  // namespace
}  // namespace velumi::runtime
