/*
 * Exercises ranged HTTP downloads end to end against an in-process fake server: planning the byte
 * ranges, probing the length, fetching ranges in parallel, staging into a `.part` file, then
 * renaming it onto the destination. The fixture wires a client, a downloads object and a progress
 * subscriber to one scratch directory. Tests script the server's replies, run a transfer, then
 * compare the bytes on disk, the requests the server logged and the progress records received.
 * Most failure cases pin the exact error text, so rewording a message in the downloader means
 * changing it here too.
 */
#include "runtime/downloads/ranged_download.h"

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/tests/loopback_port.h"
#include "base/tests/scratch_dir.h"
#include "runtime/tests/download_test_support.h"
#include "runtime/testing/fake_http_server.h"

namespace velumi::runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using velumi::testing::FakeFile;
using velumi::testing::FakeHttpServer;
using velumi::testing::FakeRequest;
using velumi::testing::FakeResponse;
using State = DownloadStatus::State;

// Makes waits on the client's clock end at once: time stands still and a sleep reports that its
// deadline was reached without blocking. Retry tests therefore run without real back-off delays.
// The cancellation token is ignored, so this clock cannot be used to test a cancelled wait.
class ImmediateClock final : public sync::Clock {
 public:
  TimePoint now() const override { return {}; }
  sync::WakeReason sleep_until(TimePoint, const sync::CancellationToken&) const override {
    return sync::WakeReason::deadline;
  }
};


// Shared set-up for the transfer tests. Member order matters: the client holds a pointer to
// `clock`, and members are destroyed in reverse order, so the clock, directory and server outlive
// the client and downloads that use them.
struct RangedDownload : ::testing::Test {
  RangedDownload() {
    // The trailing 2 is the number of retries, so a request that keeps failing is sent three
    // times; several tests count on that. The random source is fixed at 0.0 to keep retry timing
    // repeatable.
    client = *build_http_client(HttpSettings{std::chrono::seconds(2), std::chrono::seconds(5), 2},
                                {.clock = &clock, .random = [] { return 0.0; }, .user_agent = {}});
    downloads.emplace(dir.path() / "staging", dir.path() / "cache", client, channel, nullptr,
                      Downloads::Tuning{.ranges_in_flight = 2, .hf_metadata_timeout = std::chrono::seconds(1)});
    // Subscribed before a test can start a transfer, so the `started` record is not missed.
    progress.emplace(channel->subscribe());
  }

  // Takes what has arrived since the previous call, so calling it between two steps separates
  // their records.
  std::vector<DownloadProgress> records() { return testing_support::drain(*progress); }

  // Downloads `path` of the server into dir/out.bin.
  Result<void> fetch(const std::string& path, std::optional<std::uint64_t> length, std::size_t in_flight = 2) {
    // Passing no `length` makes the transfer ask the server with a HEAD first; passing one skips
    // that request.
    auto reporter = downloads->reporter("out.bin");
    TransferOptions options;
    options.ranges_in_flight = in_flight;
    return download_to(*client, server.url() + path, destination(), *reporter, length, options);
  }
  fs::path destination() const { return dir.path() / "out.bin"; }
  // Lists the Range header of each GET in the order the server logged them, with a space after
  // every entry, including the last. The order is predictable when one range is in flight at a
  // time.
  std::string range_labels() const {
    std::string out;
    for (const auto& r : server.requests())
      if (r.method == "GET") out += r.header("Range").value_or("none") + " ";
    return out;
  }

  ImmediateClock clock;
  ScratchDir dir;
  FakeHttpServer server;
  std::shared_ptr<HttpClient> client;
  // The capacity of 256 leaves room for the roughly one hundred records of a transfer that are
  // left unread until the test drains them.
  std::shared_ptr<ProgressChannel> channel = std::make_shared<ProgressChannel>(256);
  std::optional<Downloads> downloads;
  std::optional<sync::Subscriber<DownloadProgress>> progress;
};

// Both ends of a range are inclusive, so a file of exactly 10485760 bytes ends at 10485759 and one
// byte more adds the range 10485760-10485760. For 25000000 bytes the third range holds the
// remaining 4028480. An empty file yields no ranges.
TEST(RangePlan, CoversTheFileInTenMebibyteRanges) {
  EXPECT_TRUE(plan_ranges(0).empty());
  EXPECT_EQ(plan_ranges(10485760), (std::vector<ByteRange>{{0, 10485759}}));
  EXPECT_EQ(plan_ranges(10485761), (std::vector<ByteRange>{{0, 10485759}, {10485760, 10485760}}));
  EXPECT_EQ(plan_ranges(25000000),
            (std::vector<ByteRange>{{0, 10485759}, {10485760, 20971519}, {20971520, 24999999}}));
  EXPECT_EQ(range_label({0, 10485759}), "bytes=0-10485759");
}

// Three ranges with up to four in flight, so all of them can run side by side and finish in any
// order. The pattern bytes depend on their offset, so a range written at the wrong place shows up
// in the comparison.
TEST_F(RangedDownload, ParallelRangesReassembleByteExactly) {
  const std::uint64_t size = 25'000'000;
  server.serve_file("/f", FakeFile::pattern(size));
  ASSERT_TRUE(fetch("/f", std::nullopt, 4));
  EXPECT_EQ(read_file(destination()), testing::pattern_bytes(0, size));
  EXPECT_FALSE(fs::exists(dir.path() / "out.bin.part"));
  EXPECT_EQ(server.count("HEAD", "/f"), 1u);
  EXPECT_EQ(server.count("GET", "/f"), 3u);
  auto seen = records();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], (DownloadProgress{"out.bin", "out.bin", 0, size, {State::started, ""}}));
  // A record for about each hundredth, counts rising although the ranges
  // land side by side, the whole size last.
  EXPECT_LE(seen.size(), 102u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].status.state, State::downloading) << i;
    EXPECT_GT(seen[i].downloaded, seen[i - 1].downloaded) << i;
  }
  EXPECT_EQ(seen.back().downloaded, size);
}

// A range's bytes count as they arrive: half a range sent, and the hub waits
// until the channel has said so before it sends the rest.
TEST_F(RangedDownload, ProgressRisesWhileARangeIsStillArriving) {
  const std::uint64_t size = 3'000'000;
  // Half is 1500000 bytes and a hundredth of the file is 30000, so the loop below is satisfied
  // once a record reports at least 1470000.
  const std::uint64_t half = size / 2;
  std::promise<void> seen_progress;
  std::shared_future<void> go_on = seen_progress.get_future().share();
  server.on("GET", "/f", [&, go_on](const FakeRequest& request, FakeResponse& response) {
    // The file is smaller than one 10485760-byte range, so a single request covers it.
    ASSERT_EQ(request.header("Range"), "bytes=0-2999999");
    response.send_head(206, {{"Content-Range", "bytes 0-2999999/3000000"}, {"Content-Length", "3000000"}});
    response.write(testing::pattern_bytes(0, half));
    go_on.wait();
    response.write(testing::pattern_bytes(half, size - half));
  });
  std::optional<Result<void>> done;
  // The fetch blocks until the handler is released, so it needs its own thread. `done` is read
  // after the join, which makes the access free of a data race.
  std::thread fetching([&] { done = fetch("/f", size); });

  // The records follow the sent half to within a hundredth of the file.
  std::vector<DownloadProgress> during;
  // Bounds the wait, so a downloader that reports nothing until a range is complete fails the test
  // and does not hang it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (during.empty() || during.back().downloaded + size / 100 < half) {
    auto r = progress->recv_until(deadline);
    auto* record = std::get_if<DownloadProgress>(&r);
    if (!record) break;
    if (record->status.state == State::downloading) during.push_back(*record);
  }
  // Must run before the join, however the loop ended: the handler waits on this promise, and the
  // fetch waits on the handler. An ASSERT placed above this line would return early and leave both
  // stuck.
  seen_progress.set_value();
  fetching.join();
  ASSERT_FALSE(during.empty()) << "no progress while the hub held the second half";
  EXPECT_GT(during.front().downloaded, 0u);
  EXPECT_GE(during.back().downloaded + size / 100, half);
  // The second half has not been sent yet, so a higher count would mean bytes were reported before
  // they arrived.
  EXPECT_LE(during.back().downloaded, half);
  EXPECT_EQ(during.back().total, size);
  ASSERT_TRUE(done && *done) << (done && !*done ? done->error().to_string() : "not run");
  EXPECT_EQ(read_file(destination()), testing::pattern_bytes(0, size));
  auto rest = records();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().downloaded, size);
}

TEST_F(RangedDownload, AKnownLengthSendsNoHeadAndAnEmptyFileNoRange) {
  server.serve_file("/f", FakeFile::of("0123456789"));
  server.serve_file("/empty", FakeFile::of(""));
  ASSERT_TRUE(fetch("/f", 10));
  EXPECT_EQ(range_labels(), "bytes=0-9 ");
  EXPECT_EQ(server.count("HEAD", "/f"), 0u);
  server.clear_log();
  ASSERT_TRUE(fetch("/empty", std::nullopt));
  // With no ranges to fetch, the empty destination must still be created.
  EXPECT_EQ(fs::file_size(destination()), 0u);
  EXPECT_EQ(server.count("GET", "/empty"), 0u);
}

TEST_F(RangedDownload, AFailingRangeStopsTheRestAndRemovesTheStagingFile) {
  const std::uint64_t size = 25'000'000;
  auto file = std::make_shared<FakeFile>(FakeFile::pattern(size));
  // Only the middle of the three ranges fails, so the test sees one range succeed before it and
  // can check that the one after it is not requested.
  server.on("GET", "/f", [file](const FakeRequest& request, FakeResponse& response) {
    if (request.header("Range") == "bytes=10485760-20971519") return response.send(500, "broken");
    testing::serve_file_request(request, response, *file);
  });
  // An earlier download and a leftover staging file. The old destination must survive because it
  // is replaced by a rename after every range has succeeded, while the stale `.part` must be gone.
  std::ofstream(destination()) << "old content";
  std::ofstream(dir.path() / "out.bin.part") << "stale";
  // One range in flight makes the request order exact: the first range once, the second three
  // times (one try and two retries), the third not at all.
  auto failed = fetch("/f", size, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            fmt::format("fetch failed for range bytes=10485760-20971519 of `{}/f`: HTTP status 500", server.url()));
  EXPECT_EQ(range_labels(), "bytes=0-10485759 bytes=10485760-20971519 bytes=10485760-20971519 "
                            "bytes=10485760-20971519 ");
  EXPECT_FALSE(fs::exists(dir.path() / "out.bin.part"));
  EXPECT_EQ(read_file(destination()), "old content");
  // The first range's bytes were counted; the refused one adds none.
  auto seen = records();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().status.state, State::downloading);
  // Progress may lag by up to a hundredth of the file, 250000 bytes, so the last count lies above
  // 10235760 and at most at 10485760.
  EXPECT_GT(seen.back().downloaded, kRangeSize - size / 100);
  EXPECT_LE(seen.back().downloaded, kRangeSize);
}

TEST_F(RangedDownload, RepliesThatAreNotTheRequestedRangeAreRefused) {
  FakeFile whole = FakeFile::of("0123456789");
  // The body is exactly the ten bytes wanted, yet the reply must be refused: a 200 does not
  // confirm that the range was honoured.
  whole.honour_range = false;
  server.serve_file("/whole", whole);
  server.on("GET", "/shifted", [](const FakeRequest&, FakeResponse& r) {
    // Ten bytes as asked, but starting at offset 1. Checking the length alone would accept them
    // and store shifted data.
    r.send(206, {{"Content-Range", "bytes 1-10/11"}}, "1234567890");
  });
  server.on("GET", "/long", [](const FakeRequest&, FakeResponse& r) {
    // A chunked reply declares no length, so the excess can only be noticed while reading: 13
    // bytes arrive for a range of 10.
    r.send_head(206, {{"Content-Range", "bytes 0-9/10"}, {"Transfer-Encoding", "chunked"}});
    r.write_chunk("0123456789ABC");
    r.end_chunks();
  });
  const std::pair<const char*, const char*> rows[] = {
      {"/whole", "the server answered 200 instead of the requested range"},
      {"/shifted", "the reply holds `bytes 1-10/11` instead of the requested range"},
      {"/long", "the reply holds more than the range's 10 bytes"},
  };
  for (auto [path, cause] : rows) {
    auto failed = fetch(path, 10);
    ASSERT_FALSE(failed) << path;
    EXPECT_EQ(failed.error().to_string(),
              fmt::format("fetch failed for range bytes=0-9 of `{}{}`: {}", server.url(), path, cause));
    EXPECT_FALSE(fs::exists(destination())) << path;
    EXPECT_FALSE(fs::exists(dir.path() / "out.bin.part")) << path;
  }
}

TEST_F(RangedDownload, RangeRetriesUseTheClientsRetries) {
  server.serve_file("/f", FakeFile::of("abcdef"));
  // The two failures use up both retries, and the third request gets the file.
  server.script("/f", {503, 502});
  ASSERT_TRUE(fetch("/f", 6));
  EXPECT_EQ(read_file(destination()), "abcdef");
  EXPECT_EQ(server.count("GET", "/f"), 3u);
}

TEST_F(RangedDownload, ContentLengthOfTheProbe) {
  struct Row {
    std::optional<std::string> header;
    std::optional<std::uint64_t> length;
    std::string error;
  };
  // Surrounding spaces and a leading plus are accepted. A sign or letter that is not part of a
  // number and a value above the 64-bit maximum give different reasons, and a header with a
  // non-ASCII byte is rejected before parsing, with a message that has no URL.
  const Row rows[] = {
      {" 1234 ", 1234, ""},
      {"+1234", 1234, ""},
      {"1", 1, ""},
      {"-1", std::nullopt, "invalid Content-Length `-1` for `{url}`: invalid digit found in string"},
      {"12a", std::nullopt, "invalid Content-Length `12a` for `{url}`: invalid digit found in string"},
      {"99999999999999999999", std::nullopt,
       "invalid Content-Length `99999999999999999999` for `{url}`: number too large to fit in target type"},
      {"12\xE9", std::nullopt, "invalid Content-Length header"},
      {std::nullopt, std::nullopt, "missing Content-Length for `{url}`"},
  };
  for (const Row& row : rows) {
    server.on("HEAD", "/f", [&](const FakeRequest&, FakeResponse& r) {
      velumi::testing::HeaderLines headers;
      if (row.header) headers.emplace_back("Content-Length", *row.header);
      r.send_head(200, headers);
    });
    server.serve_file("/g", FakeFile::pattern(1234));
    // The file served must match the length the HEAD announced: one byte when the range asked for
    // is 0-0, otherwise 1234.
    server.on("GET", "/f", [](const FakeRequest& q, FakeResponse& r) {
      testing::serve_file_request(q, r, FakeFile::pattern(q.header("Range") == "bytes=0-0" ? 1 : 1234));
    });
    std::string url = server.url() + "/f";
    auto reporter = downloads->reporter("f");
    auto done = download_to(*client, url, destination(), *reporter, std::nullopt, {});
    if (row.length) {
      EXPECT_TRUE(done) << done.error().to_string();
      continue;
    }
    ASSERT_FALSE(done) << row.header.value_or("none");
    std::string expected = row.error;
    // The port differs from run to run, so the URL is filled in here; 5 is the length of the
    // placeholder.
    if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, url);
    EXPECT_EQ(done.error().to_string(), expected);
  }
}

TEST_F(RangedDownload, FailuresNameTheirStep) {
  // A failed HEAD leaves the size unknown, and the transfer must stop before it reports a start.
  server.script("/missing", {404});
  auto head = fetch("/missing", std::nullopt);
  EXPECT_EQ(head.error().to_string(), fmt::format("HEAD failed for `{}/missing`: HTTP status 404", server.url()));
  EXPECT_TRUE(records().empty());  // never started

  std::uint16_t port = 0;
  ::close(listen_on_free_port(port));
  // The port was just opened and closed again, so connecting to it is refused. Without a length
  // the HEAD hits this first; with a length of 3 the HEAD is skipped and the same refusal surfaces
  // at range 0-2.
  auto reporter = downloads->reporter("x");
  const std::string closed = fmt::format("http://127.0.0.1:{}/x", port);
  EXPECT_TRUE(download_to(*client, closed, destination(), *reporter, std::nullopt, {})
                  .error()
                  .message()
                  .starts_with("failed to HEAD `" + closed + "`"));
  EXPECT_EQ(download_to(*client, closed, destination(), *reporter, 3, {}).error().message(),
            "failed to fetch range bytes=0-2 of `" + closed + "`");

  // Half the promised ten bytes, then a closed connection: the reply's head was good, so the error
  // must speak of reading, not fetching.
  server.on("GET", "/drop", [](const FakeRequest&, FakeResponse& r) {
    r.send_head(206, {{"Content-Range", "bytes 0-9/10"}, {"Content-Length", "10"}});
    r.write("01234");
    r.close();
  });
  EXPECT_EQ(fetch("/drop", 10).error().message(), fmt::format("failed to read range bytes=0-9 of `{}/drop`", server.url()));

  const fs::path staging = dir.path() / "out.bin.part";
  // The staging file exists by the time the request arrives and is removed before the reply, so
  // the failure comes from opening it again to write the range.
  server.on("GET", "/vanish", [staging](const FakeRequest& q, FakeResponse& r) {
    fs::remove(staging);
    testing::serve_file_request(q, r, FakeFile::of("0123456789"));
  });
  EXPECT_EQ(fetch("/vanish", 10).error().message(), fmt::format("failed to open `{}`", staging.string()));

  auto no_dir = downloads->reporter("x");
  // Parent directories are not created for the caller, so the first step on disk, creating the
  // staging file, fails.
  const fs::path nowhere = dir.path() / "no" / "such" / "f.bin";
  EXPECT_EQ(download_to(*client, server.url() + "/drop", nowhere, *no_dir, 10, {}).error().message(),
            fmt::format("failed to create `{}.part`", nowhere.string()));
  EXPECT_EQ(download_to(*client, server.url() + "/drop", "/", *no_dir, 10, {}).error().to_string(),
            "destination `/` does not have a filename");

  // A destination that is a non-empty directory cannot be replaced.
  server.serve_file("/ok", FakeFile::of("ok"));
  fs::create_directories(destination() / "inside");
  auto rename = fetch("/ok", 2);
  EXPECT_EQ(rename.error().message(),
            fmt::format("failed to rename `{}` \u2192 `{}`", staging.string(), destination().string()));
  // After a failed rename the complete staging file is kept, unlike after a failed range.
  EXPECT_EQ(read_file(staging), "ok");
}

TEST_F(RangedDownload, FileSizeLimitsShowAsPreallocateAndWriteFailures) {
  // The process's file-size limit stands in for a full disk.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  // Lowers just the soft limit, which an unprivileged process may raise again up to the hard one;
  // that is how `saved` is restored. The limit covers the whole process, so it is put back before
  // the results are checked.
  auto limit = [&](rlim_t bytes) {
    rlimit low = saved;
    low.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &low);
  };
  server.serve_file("/big", FakeFile::pattern(4096));
  limit(1024);
  auto preallocate = fetch("/big", 4096);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(preallocate.error().message(), fmt::format("failed to preallocate `{}.part`", destination().string()));

  // Limit only the writes: the staging file already has its length.
  FakeFile big = FakeFile::pattern(4096);
  server.on("GET", "/late", [&](const FakeRequest& q, FakeResponse& r) {
    // Set once the request arrives, when the 4096-byte staging file is already allocated. Writes
    // past offset 1024 then fail even though the file does not grow.
    limit(1024);
    testing::serve_file_request(q, r, big);
  });
  auto write = fetch("/late", 4096);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(write.error().message(), fmt::format("failed to write `{}.part`", destination().string()));
}

TEST_F(RangedDownload, TheDownloadsFolderReusesFilesAndDropsOnesWithABadDigest) {
  server.serve_file("/a.zip", FakeFile::of("archive"));
  auto first = downloads->download(server.url() + "/a.zip", "a.zip");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, dir.path() / "staging" / "a.zip");
  auto seen = records();
  EXPECT_EQ(seen.back().status.state, State::completed);
  server.clear_log();
  ASSERT_TRUE(downloads->download(server.url() + "/a.zip", "a.zip"));
  // A file already in the staging folder is returned as it is: no request and no progress record.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(records().empty());

  // Matches neither body served in this test, so both verified downloads below must fail.
  const std::string good = "c4c1bd3a2b8cde1d0e1fce8bb4e6b0fc53a2fdcd3cc8a3e69f80f8b18bb7fbe4";
  // The file is still there from the first download, so this covers a reused file: a wrong digest
  // deletes it, and a later call would have to fetch it again.
  auto bad = downloads->download_verified(server.url() + "/a.zip", "a.zip", good);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("failed to verify"));
  EXPECT_FALSE(fs::exists(*first));
  // A fresh file with another digest never counts as completed.
  records();
  server.serve_file("/b.zip", FakeFile::of("other"));
  auto wrong = downloads->download_verified(server.url() + "/b.zip", "b.zip", good);
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(fs::exists(dir.path() / "staging" / "b.zip"));
  seen = records();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status.state, State::failed);
  // Completion may be announced only after the digest has been checked, or a listener would take a
  // rejected file for a finished one.
  for (const DownloadProgress& record : seen) EXPECT_NE(record.status.state, State::completed);

  // A name with a parent step would place the file outside the staging folder, so it is refused.
  EXPECT_EQ(downloads->download(server.url() + "/a.zip", "../a.zip").error().to_string(),
            "invalid download file name `../a.zip`");
}

TEST_F(RangedDownload, ReportersSendOnlyTheOutermostReason) {
  auto reporter = downloads->reporter("w.bin");
  reporter->start(std::nullopt);
  // The record carries the outer message alone; the cause, `connection reset`, stays in the error.
  reporter->fail(Error("failed to fetch range bytes=0-9 of `u`").caused_by("connection reset"));
  auto seen = records();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].total, std::nullopt);
  EXPECT_EQ(seen[1].status, (DownloadStatus{State::failed, "failed to fetch range bytes=0-9 of `u`"}));
  EXPECT_EQ(part_path("/d/weights.bin").value(), fs::path("/d/weights.bin.part"));
  // The standard library gives `..` as the filename of this path, so testing for an empty filename
  // would not be enough to reject it.
  EXPECT_EQ(part_path("/d/..").error().to_string(), "destination `/d/..` does not have a filename");
}

}  // namespace
}  // namespace velumi::runtime
