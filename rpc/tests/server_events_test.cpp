// The event stream: resume points, replay and gaps, lag, and the framing on
// a real connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/tests/sync_test_support.h"
#include "rpc/events/event_stream.h"
#include "rpc/tests/server_test_support.h"
#include "rpc/wire/event_writer.h"

namespace velumi::rpc {
namespace {

using namespace std::chrono_literals;
using testing::start_server;

// The number i alone fixes both id and kind, so a test can rebuild the event it expects from its
// index: job_started(7) is "job-7" of kind "pipeline".
app::AppEvent job_started(int i) { return app::events::JobStarted{"job-" + std::to_string(i), "pipeline"}; }

// The expected text comes from to_sse_event itself, so a comparison pins which events arrive, in
// what order and under which ids, not how the JSON is spelled.
std::string bus_frame(std::uint64_t seq, int i) { return to_sse_event({seq, job_started(i)}); }

// Spelled out by hand, unlike the bus frames. It has no id line, so under the event stream format
// receiving it leaves the client's last event id as it was. The blank line ends the event.
const std::string empty_snapshot = R"(data: {"event":"snapshot","jobs":[],"downloads":[]})"
                                   "\n\n";

// The deadline is the present moment, so this asks for what the stream has ready at its opening
// rather than waiting for live events. The check is EXPECT because gtest's ASSERT macros cannot be
// used in a function that returns a value; value_or then keeps a missing result from being
// dereferenced.
std::string opening_of(EventStream& stream) {
  auto frames = stream.next(std::chrono::steady_clock::now());
  EXPECT_TRUE(frames.has_value());
  return frames.value_or("");
}

TEST(EventStreamResume, ReadsLastEventIdLikeTheClientsSendIt) {
  const std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>> rows[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"++7", std::nullopt},
      {"+", std::nullopt},
      {"123456789012345678901", std::nullopt},  // 21 digits
      {"18446744073709551616", std::nullopt},   // 2^64
      {"18446744073709551615", 18446744073709551615ull},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
  };
  for (const auto& [header, expected] : rows) {
    SCOPED_TRACE(std::string(header.value_or("<none>")));
    EXPECT_EQ(read_last_event_id(header), expected);
  }
}

TEST(EventStreamResume, OpensWithSnapshotReplayOrNothingAsTheResumePointSays) {
  auto state = RpcState::create(nullptr);

  // A new client: the snapshot, nothing else.
  EventStream fresh(state, std::nullopt);
  EXPECT_EQ(opening_of(fresh), empty_snapshot);

  // A row with count 0 replays nothing, and its first_replayed is then of no account.
  struct Case {
    std::optional<std::uint64_t> resume;
    bool snapshot;
    std::uint64_t first_replayed, count;
  };
  // With 300 events published and 256 remembered, the oldest left is 300 - 256 = 44. Resuming
  // after 43 needs 44 next, so nothing is lost; resuming after 10 has lost 11 to 43, so a snapshot
  // comes before the replay.
  const Case cases[] = {
      {299, false, 0, 0},    // at the newest: nothing
      {5000, false, 0, 0},   // beyond (a restarted server): nothing
      {290, false, 291, 9},  // inside the history: the rest, no snapshot
      {43, false, 44, 256},  // exactly the oldest remembered follows
      {10, true, 44, 256},   // older than the history: gap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.resume);
    auto busy = RpcState::create(nullptr);
    for (int i = 0; i < 300; ++i) busy->bus()->publish(job_started(i));  // 0..299; 44..299 remembered
    EventStream stream(busy, c.resume);
    std::string expected = c.snapshot ? empty_snapshot : "";
    // The first event on a new bus has id 0, so id and job index agree here. For resume 290 the
    // loop adds 291 to 299, nine frames.
    for (std::uint64_t seq = c.first_replayed; seq < c.first_replayed + c.count; ++seq)
      expected += bus_frame(seq, static_cast<int>(seq));
    EXPECT_EQ(opening_of(stream), expected);
    // Then the live events, with the next ids.
    busy->bus()->publish(job_started(1000));
    auto live = stream.next(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(live);
    // The next id follows from the bus, not from the resume point: even the client that resumed at
    // 5000 gets 300.
    EXPECT_EQ(*live, bus_frame(300, 1000));
  }
}

TEST(EventStreamResume, ResumeOnAnEmptyBusOrAfterSilenceSendsNoSnapshot) {
  auto state = RpcState::create(nullptr);
  // An id of 0 is a real resume point, unlike nullopt, so even on an empty bus it opens without a
  // snapshot.
  EventStream stream(state, 0);
  EXPECT_EQ(opening_of(stream), "");
  state->bus()->publish(job_started(0));
  // The bus now holds event 0, which this client says it has already seen, so there is still
  // nothing to replay.
  EventStream after(state, 0);
  EXPECT_EQ(opening_of(after), "");
}

TEST(EventStreamLag, AClientThatFellBehindGetsAFreshSnapshotAndGoesOn) {
  auto state = RpcState::create(nullptr);
  // Put straight into the job table so that the snapshot differs from the empty one. The events
  // published below do not add jobs to it: the snapshot still lists job-1 alone.
  state->jobs()->insert("job-1", app::JobSummary{"job-1", "pipeline", app::JobStatus::running, std::nullopt});
  EventStream stream(state, 0);
  EXPECT_EQ(opening_of(stream), "");
  // 300 events without a read in between overrun the 256 that are remembered, so 0 to 43 are gone
  // before the stream asks again.
  for (int i = 0; i < 300; ++i) state->bus()->publish(job_started(i));
  auto frames = stream.next(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(frames);
  const std::string snapshot = build_snapshot_event(*state);
  // The expected snapshot is made by the same builder, so its content is checked separately;
  // otherwise a snapshot without the job could match itself.
  EXPECT_NE(snapshot.find(R"("jobs":[{"id":"job-1","kind":"pipeline","status":"running"}])"), std::string::npos);
  std::string expected = snapshot;
  for (std::uint64_t seq = 44; seq < 300; ++seq) expected += bus_frame(seq, static_cast<int>(seq));
  // A single call returns the snapshot and the 256 remembered frames together, snapshot first.
  EXPECT_EQ(*frames, expected);
}

// Reads the stream of GET /events until `enough` says so or a minute passes.
std::string read_stream(const testing::RunningServer& running, httplib::Headers headers,
                        const std::function<bool(const std::string&)>& enough,
                        httplib::Headers* reply_headers = nullptr) {
  std::string received;
  auto client = running.client();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Returning false from the content receiver cancels the request, so the usual end is a cancelled
  // call and the result lies in the received text.
  auto reply = client.Get(
      "/api/v1/events", headers,
      [&](const httplib::Response& res) {
        if (reply_headers) *reply_headers = res.headers;
        return true;
      },
      [&](const char* data, std::size_t size) {
        received.append(data, size);
        // The deadline is looked at only when bytes arrive; on a silent stream it is the
        // keep-alives that give it a chance to act.
        return !enough(received) && std::chrono::steady_clock::now() < deadline;
      });
  return received;
}

TEST(EventStreamHttp, FramesCarryIdsAndKeepAlivesFillTheSilence) {
  auto running = start_server();
  auto& bus = *running.state->bus();

  // Published once the snapshot has arrived, so the stream is surely subscribed.
  bool published = false;
  httplib::Headers reply_headers;
  std::string received = read_stream(
      running, {},
      [&](const std::string& s) {
        // The predicate runs again for each piece received, so the flag keeps the three events
        // from being published twice.
        if (!published && s == empty_snapshot) {
          published = true;
          for (int i = 0; i < 3; ++i) bus.publish(job_started(i));
        }
        return s.find(":\n\n") != std::string::npos;
      },
      &reply_headers);

  EXPECT_EQ(received, empty_snapshot + bus_frame(0, 0) + bus_frame(1, 1) + bus_frame(2, 2) + ":\n\n");
  EXPECT_EQ(reply_headers.find("Content-Type")->second, "text/event-stream");
  EXPECT_EQ(reply_headers.find("Cache-Control")->second, "no-cache");
  EXPECT_EQ(received.find('\r'), std::string::npos);

  // Reconnecting after id 1 replays exactly what was missed.
  std::string resumed = read_stream(running, {{"Last-Event-ID", "1"}},
                                    [](const std::string& s) { return s.find("id: 2") != std::string::npos; });
  EXPECT_EQ(resumed, bus_frame(2, 2));
}

// Keep-alive frames come whenever the test's 300 ms pass; they are left out.
std::string without_keep_alives(std::string text) {
  // Each pass drops the three characters of one keep-alive and searches again from the start,
  // until none is left.
  for (auto at = text.find(":\n\n"); at != std::string::npos; at = text.find(":\n\n")) text.erase(at, 3);
  return text;
}

TEST(EventStreamHttp, AnHttp10ClientGetsTheFramesUnchunkedAndTheEndOfTheConnectionEndsThem) {
  struct Row {
    std::string name;
    std::string fields;
  };
  const std::vector<Row> rows = {{"HTTP/1.0", ""},
                                 {"HTTP/1.0 asking to keep the connection", "Connection: keep-alive\r\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One stream place: a second stream makes the first end.
    auto running = start_server({}, 64, {}, 1);
    testing::RawConnection old_client(running.server->port());
    old_client.send("GET /api/v1/events HTTP/1.0\r\n" + row.fields + "\r\n");
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (received.find(empty_snapshot) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      received += old_client.read_some();
    // Published only after the snapshot was read, so the frame reaches the old client as a live
    // event.
    running.state->bus()->publish(job_started(0));
    while (received.find(bus_frame(0, 0)) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      received += old_client.read_some();

    // Opened only once frame 0 has been read, since taking the single place ends the old stream.
    testing::RawConnection newer(running.server->port());
    newer.send("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    received += old_client.read_until_closed();
    const auto end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << received;
    // Keeps the closing blank line, so a search for a field between two line ends also finds the
    // last field of the head.
    const std::string head = received.substr(0, end + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    // The frames as they are, up to the end of the connection.
    EXPECT_EQ(without_keep_alives(received.substr(end + 4)), empty_snapshot + bus_frame(0, 0));

    // An HTTP/1.1 client gets them chunked.
    const std::string chunked = newer.read_some();
    EXPECT_NE(chunked.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << chunked;
  }
}

TEST(EventStreamHttp, OpenStreamsDoNotStarveOtherRequests) {
  auto running = start_server();
  std::atomic<bool> done{false};
  std::vector<std::thread> streams;
  std::atomic<int> open{0};
  for (int i = 0; i < 50; ++i) {
    streams.emplace_back([&] {
      auto client = running.client();
      bool counted = false;
      client.Get("/api/v1/events", [&](const char*, std::size_t) {
        // The receiver runs for every piece of data, so each thread counts its stream once, at the
        // first bytes.
        if (!counted) {
          counted = true;
          ++open;
        }
        return !done.load();
      });
    });
  }
  EXPECT_TRUE(sync::testing::eventually([&] { return open.load() == 50; })) << open.load() << " streams open";
  auto reply = running.client().Get("/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Must come before the joins: a receiver sees the flag only when its next bytes arrive, and
  // until then its thread stays in Get.
  done = true;
  for (auto& t : streams) t.join();
}

}  // namespace
}  // namespace velumi::rpc
